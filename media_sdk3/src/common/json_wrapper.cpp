/*
 * Wraps a cJSON tree in a handle that either owns its nodes or only views nodes in a tree kept
 * elsewhere; owns_ tells which, and clear() frees nodes only for an owner. Reads by name or
 * position go through findNode, which gives null for something missing, so the kind test after it
 * also covers absence. Writes to an existing member keep its name as the tree spells it. The
 * merges move nodes between trees instead of copying them, and toString works on a copy when it
 * has to rewrite large numbers. A view is usable only while the tree it points into lives.
 */
#include "common/json_wrapper.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tavro {
namespace commons {
namespace cjson {

namespace {

// Upper bound on what fromFile reads; bytes beyond it are not looked at. The buffer there is one
// byte larger to leave room for the terminator.
constexpr size_t kMaxFileBytes = 65535;

// The low byte of type holds the kind and the higher bits hold flags such as cJSON_StringIsConst,
// so kinds must be compared after masking.
int kind_of(const cJSON* n) { return n ? (n->type & 0xFF) : cJSON_Invalid; }

// Truncate toward zero to 64 bits and keep the low 32 bits, so that -1 reads as 4294967295.
unsigned to_unsigned(double d) {
  // The negated range test also catches NaN, for which both comparisons are false. Converting a
  // double outside the 64-bit range to an integer is undefined behaviour, so such values become 0
  // first.
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  // The fraction goes first, then the high bits: 4294967297.5 becomes 4294967297 and then 1.
  return static_cast<unsigned>(static_cast<uint64_t>(static_cast<int64_t>(d)));
}

// Gives item its own copy of name. The copy is made before the old name is released, so a failed
// allocation leaves item as it was.
bool set_name(cJSON* item, const char* name) {
  size_t len = std::strlen(name);
  // Allocated with the library's allocator because cJSON_Delete will later release the name with
  // the matching free.
  char* copy = static_cast<char*>(cJSON_malloc(len + 1));
  if (!copy) return false;
  std::memcpy(copy, name, len + 1);
  // A name flagged constant is not owned by the node and must not be freed. The flag is cleared
  // below because the new name is heap memory that the node does own.
  if (!(item->type & cJSON_StringIsConst) && item->string) cJSON_free(item->string);
  item->string = copy;
  item->type &= ~cJSON_StringIsConst;
  return true;
}

// Puts replacement in member's place under member's name (the name as spelled in the tree).
void replace_member(cJSON* parent, cJSON* member, cJSON* replacement) {
  // Null means that creating the new node failed; the old member then stays in the tree.
  if (!replacement) return;
  // The name has to be copied before the swap, since replacing frees member together with its
  // string. When the copy fails, the replacement is deleted and the tree stays unchanged.
  if (!set_name(replacement, member->string)) {
    cJSON_Delete(replacement);
    return;
  }
  cJSON_ReplaceItemViaPointer(parent, member, replacement);
}

// Objects merge member by member, non-empty arrays of the same name are concatenated, anything
// else in the source overwrites the target. Moved children leave the source.
void merge_into(cJSON* target, cJSON* source) {
  bool objects = cJSON_IsObject(target) && cJSON_IsObject(source);
  bool arrays = cJSON_IsArray(target) && cJSON_IsArray(source);
  // Containers of different kinds are left alone, so a merge of an object with an array changes
  // neither.
  if (!objects && !arrays) return;
  cJSON* child = source->child;
  while (child) {
    // Taken before child is moved, because detaching or relinking it changes its next pointer.
    cJSON* next = child->next;
    // The lookup ignores case, and array elements have no name, so they always take the append
    // branch below.
    cJSON* member = child->string ? cJSON_GetObjectItem(target, child->string) : nullptr;
    if (!member) {
      cJSON_DetachItemViaPointer(source, child);
      // Appends at the end for objects as well: child already carries its name, so nothing has to
      // be set.
      cJSON_AddItemToArray(target, child);
    } else if (member->child && child->child && kind_of(member) == kind_of(child)) {
      merge_into(member, child);
    } else {
      cJSON_DetachItemViaPointer(source, child);
      // Frees the target's old member. Unlike replace_member, the child keeps the spelling of its
      // name from the source.
      cJSON_ReplaceItemViaPointer(target, member, child);
    }
    child = next;
  }
}

// The library prints integral numbers of 1e15 and above in exponent form; those below 1e60 are
// printed as plain integers here.
bool is_wide_integer(const cJSON* n) {
  if (!cJSON_IsNumber(n)) return false;
  double d = std::fabs(n->valuedouble);
  return d >= 1e15 && d < 1e60 && std::floor(n->valuedouble) == n->valuedouble;
}

// The plain integer text of a wide integer.
std::string integer_text(double value) {
  // Values stay below 1e60, so the text needs at most 60 digits, a sign and the terminator, 62
  // bytes in all.
  char text[80];
  std::snprintf(text, sizeof(text), "%.0f", value);
  return text;
}

// Looks at n, its following siblings and everything below them. The caller therefore passes the
// first child of a node, not the node itself.
bool has_wide_integer(const cJSON* n) {
  for (; n; n = n->next) {
    if (is_wide_integer(n) || has_wide_integer(n->child)) return true;
  }
  return false;
}

// Replaces wide integers below parent with raw text, so 1e15 prints as 1000000000000000. Parent
// itself is not examined; toString deals with a wide root beforehand. The nodes are really
// replaced, so this must run on a scratch copy.
void widen_integers(cJSON* parent) {
  for (cJSON* c = parent->child; c;) {
    // Read first, because a replacement frees c.
    cJSON* next = c->next;
    if (is_wide_integer(c)) {
      cJSON* raw = cJSON_CreateRaw(integer_text(c->valuedouble).c_str());
      if (raw) {
        // A raw node starts without a name, and an object member needs one to print correctly. If
        // the name cannot be copied, the original number stays in place.
        if (c->string && !set_name(raw, c->string)) {
          cJSON_Delete(raw);
        } else {
          cJSON_ReplaceItemViaPointer(parent, c, raw);
        }
      }
    } else if (c->child) {
      widen_integers(c);
    }
    c = next;
  }
}

// Copies the library's text into a string and returns the buffer to the library's allocator. A
// failed print gives an empty string.
std::string print(const cJSON* node, bool formatted) {
  char* s = formatted ? cJSON_Print(node) : cJSON_PrintUnformatted(node);
  if (!s) return std::string();
  std::string out(s);
  cJSON_free(s);
  return out;
}

}  // namespace

// The default member values make node_ null before the body runs, so the clear() inside parse
// finds nothing to free.
JsonWrapper::JsonWrapper(const char* text) { parse(text); }

// Copying a view yields an independent owner: the node and what lies below it are duplicated, its
// siblings are not.
JsonWrapper::JsonWrapper(const JsonWrapper& other)
    : node_(other.node_ ? cJSON_Duplicate(other.node_, 1) : nullptr), owns_(true) {}

JsonWrapper& JsonWrapper::operator=(const JsonWrapper& other) {
  if (this == &other) return *this;
  // Duplicated before clear(), since other may be a view into the tree that this handle is about
  // to free.
  cJSON* copy = other.node_ ? cJSON_Duplicate(other.node_, 1) : nullptr;
  clear();
  node_ = copy;
  owns_ = true;
  return *this;
}

// A moved view stays a view. The source is left null and non-owning, so its destructor frees
// nothing.
JsonWrapper::JsonWrapper(JsonWrapper&& other) noexcept : node_(other.node_), owns_(other.owns_) {
  other.node_ = nullptr;
  other.owns_ = false;
}

JsonWrapper& JsonWrapper::operator=(JsonWrapper&& other) noexcept {
  if (this == &other) return *this;
  clear();
  node_ = other.node_;
  owns_ = other.owns_;
  other.node_ = nullptr;
  other.owns_ = false;
  return *this;
}

JsonWrapper::~JsonWrapper() { clear(); }

// Frees the tree for an owner and merely lets go for a view. owns_ is not reset here, so a caller
// that stores a new node must set it too.
void JsonWrapper::clear() {
  if (owns_ && node_) cJSON_Delete(node_);
  node_ = nullptr;
}

// Replaces the current value. The old tree is freed before parsing, so text must not point into
// it. Null, empty or malformed text leaves an owning handle without a node.
void JsonWrapper::parse(const char* text) {
  clear();
  owns_ = true;
  // The final 0 means that characters after a complete JSON value are accepted and ignored.
  if (text && *text) node_ = cJSON_ParseWithOpts(text, nullptr, 0);
}

// Takes over node, which must be detached from other trees because this handle will delete it.
void JsonWrapper::assign(cJSON* node) {
  clear();
  node_ = node;
  owns_ = true;
}

void JsonWrapper::setObjectType() { assign(cJSON_CreateObject()); }
void JsonWrapper::setArrayType() { assign(cJSON_CreateArray()); }

// Returns a heap-allocated owner that the caller must delete. An owner gives its tree away and is
// left empty; a view cannot give away what it does not own, so the caller gets a duplicate and the
// view keeps its node.
JsonWrapper* JsonWrapper::take() {
  if (owns_) {
    auto* w = new JsonWrapper(node_, true);
    node_ = nullptr;
    owns_ = false;
    return w;
  }
  return new JsonWrapper(node_ ? cJSON_Duplicate(node_, 1) : nullptr, true);
}

// Hands the raw tree to the caller, who must then free it with cJSON_Delete. A view returns null
// and keeps its node.
cJSON* JsonWrapper::release() {
  if (!owns_) return nullptr;
  cJSON* n = node_;
  node_ = nullptr;
  owns_ = false;
  return n;
}

cJSON* JsonWrapper::duplicate() const { return node_ ? cJSON_Duplicate(node_, 1) : nullptr; }

JsonWrapper JsonWrapper::getChild() const {
  return JsonWrapper(node_ ? node_->child : nullptr, false);
}
JsonWrapper JsonWrapper::getNext() const {
  return JsonWrapper(node_ ? node_->next : nullptr, false);
}
JsonWrapper JsonWrapper::getPrev() const {
  // The library links the first child's prev to the last one; that is not a previous sibling.
  cJSON* prev = (node_ && node_->prev && node_->prev->next == node_) ? node_->prev : nullptr;
  return JsonWrapper(prev, false);
}

// Matches without regard to case and returns the first match when names repeat. Null and empty
// names find nothing.
cJSON* JsonWrapper::findNode(const char* name) const {
  if (!node_ || !name || !*name) return nullptr;
  return cJSON_GetObjectItem(node_, name);
}

// kind must be one single type bit, because the comparison is for equality: a combination of two
// bits matches no node.
cJSON* JsonWrapper::findNode(const char* name, int kind) const {
  cJSON* n = findNode(name);
  return (n && kind_of(n) == kind) ? n : nullptr;
}

// A negative index counts as 0, so -1 reads the first element; an index past the end gives null.
// The library walks the child list, so the position also works on an object's members.
cJSON* JsonWrapper::findNode(int index) const {
  if (!node_) return nullptr;
  return cJSON_GetArrayItem(node_, index < 0 ? 0 : index);
}

JsonWrapper JsonWrapper::getObject(const char* name) const {
  return JsonWrapper(findNode(name, cJSON_Object), false);
}
JsonWrapper JsonWrapper::getArray(const char* name) const {
  return JsonWrapper(findNode(name, cJSON_Array), false);
}
JsonWrapper JsonWrapper::getArray(int index) const {
  cJSON* n = findNode(index);
  if (n && cJSON_IsArray(n)) return JsonWrapper(n, false);
  return JsonWrapper();
}

int JsonWrapper::getArraySize() const { return node_ ? cJSON_GetArraySize(node_) : 0; }
const char* JsonWrapper::getName() const { return node_ ? node_->string : nullptr; }
bool JsonWrapper::hasNode(const char* name) const { return findNode(name) != nullptr; }

// Detaching only unlinks the member; the delete then frees its whole subtree, so views into it
// must not be used afterwards.
bool JsonWrapper::eraseNode(const char* name) {
  cJSON* n = findNode(name);
  if (!n) return false;
  cJSON_DetachItemViaPointer(node_, n);
  cJSON_Delete(n);
  return true;
}

int JsonWrapper::getIntValue(const char* name, int def) const {
  cJSON* n = findNode(name);
  // The kind test is false for null, so a missing member and one of another kind both give def.
  // The library clamps valueint to the int range: 3000000000 reads as 2147483647.
  return cJSON_IsNumber(n) ? n->valueint : def;
}
unsigned JsonWrapper::getUIntValue(const char* name, unsigned def) const {
  cJSON* n = findNode(name);
  return cJSON_IsNumber(n) ? to_unsigned(n->valuedouble) : def;
}
double JsonWrapper::getDoubleValue(const char* name, double def) const {
  cJSON* n = findNode(name);
  return cJSON_IsNumber(n) ? n->valuedouble : def;
}
// The returned text belongs to the tree and lasts only until that node is replaced or freed.
const char* JsonWrapper::getStringValue(const char* name, const char* def) const {
  cJSON* n = findNode(name);
  return cJSON_IsString(n) ? n->valuestring : def;
}
bool JsonWrapper::getBooleanValue(const char* name, bool def) const {
  cJSON* n = findNode(name);
  if (cJSON_IsTrue(n)) return true;
  if (cJSON_IsFalse(n)) return false;
  return def;
}

// By position, def stands only for a missing element; an element of another kind reads as 0. For
// ["x"], position 0 gives 0 and position 1 gives def. The unsigned, double and string forms follow
// the same split, while the boolean form returns def in both cases.
int JsonWrapper::getIntValue(int index, int def) const {
  cJSON* n = findNode(index);
  if (!n) return def;
  return cJSON_IsNumber(n) ? n->valueint : 0;
}
unsigned JsonWrapper::getUIntValue(int index, unsigned def) const {
  cJSON* n = findNode(index);
  if (!n) return def;
  return cJSON_IsNumber(n) ? to_unsigned(n->valuedouble) : 0;
}
double JsonWrapper::getDoubleValue(int index, double def) const {
  cJSON* n = findNode(index);
  if (!n) return def;
  return cJSON_IsNumber(n) ? n->valuedouble : 0.0;
}
const char* JsonWrapper::getStringValue(int index, const char* def) const {
  cJSON* n = findNode(index);
  if (!n) return def;
  return cJSON_IsString(n) ? n->valuestring : nullptr;
}
bool JsonWrapper::getBooleanValue(int index, bool def) const {
  cJSON* n = findNode(index);
  if (cJSON_IsTrue(n)) return true;
  if (cJSON_IsFalse(n)) return false;
  return def;
}

int JsonWrapper::getIntValue(int def) const {
  return cJSON_IsNumber(node_) ? node_->valueint : def;
}
unsigned JsonWrapper::getUIntValue(unsigned def) const {
  return cJSON_IsNumber(node_) ? to_unsigned(node_->valuedouble) : def;
}
double JsonWrapper::getDoubleValue(double def) const {
  return cJSON_IsNumber(node_) ? node_->valuedouble : def;
}
const char* JsonWrapper::getStringValue(const char* def) const {
  return cJSON_IsString(node_) ? node_->valuestring : def;
}
bool JsonWrapper::getBooleanValue(bool def) const {
  if (cJSON_IsTrue(node_)) return true;
  if (cJSON_IsFalse(node_)) return false;
  return def;
}

bool JsonWrapper::tryGetIntValue(const char* name, int& out) const {
  cJSON* n = findNode(name);
  if (!cJSON_IsNumber(n)) return false;
  out = n->valueint;
  return true;
}
bool JsonWrapper::tryGetUIntValue(const char* name, unsigned& out) const {
  cJSON* n = findNode(name);
  if (!cJSON_IsNumber(n)) return false;
  out = to_unsigned(n->valuedouble);
  return true;
}
bool JsonWrapper::tryGetStringValue(const char* name, std::string& out) const {
  cJSON* n = findNode(name);
  if (!cJSON_IsString(n)) return false;
  if (n->valuestring) out = n->valuestring;
  return true;
}
// The result tells whether the member exists, not whether it is a boolean; for another kind, out
// keeps its earlier value.
bool JsonWrapper::tryGetBooleanValue(const char* name, bool& out) const {
  cJSON* n = findNode(name);
  if (!n) return false;
  if (cJSON_IsTrue(n)) out = true;
  if (cJSON_IsFalse(n)) out = false;
  return true;
}

bool JsonWrapper::isNull(const char* name) const { return cJSON_IsNull(findNode(name)); }
bool JsonWrapper::isString(const char* name) const { return cJSON_IsString(findNode(name)); }
bool JsonWrapper::isNumber(const char* name) const { return cJSON_IsNumber(findNode(name)); }
bool JsonWrapper::isBoolean(const char* name) const { return cJSON_IsBool(findNode(name)); }
bool JsonWrapper::isObject(const char* name) const { return cJSON_IsObject(findNode(name)); }
bool JsonWrapper::isArray(const char* name) const { return cJSON_IsArray(findNode(name)); }
bool JsonWrapper::isNull(int index) const { return cJSON_IsNull(findNode(index)); }
bool JsonWrapper::isString(int index) const { return cJSON_IsString(findNode(index)); }
bool JsonWrapper::isNumber(int index) const { return cJSON_IsNumber(findNode(index)); }
bool JsonWrapper::isBoolean(int index) const { return cJSON_IsBool(findNode(index)); }
bool JsonWrapper::isObject(int index) const { return cJSON_IsObject(findNode(index)); }
bool JsonWrapper::isArray(int index) const { return cJSON_IsArray(findNode(index)); }
bool JsonWrapper::isBoolean() const { return cJSON_IsBool(node_); }
bool JsonWrapper::isObject() const { return cJSON_IsObject(node_); }
bool JsonWrapper::isString() const { return cJSON_IsString(node_); }
bool JsonWrapper::isArray() const { return cJSON_IsArray(node_); }
bool JsonWrapper::isInt() const { return cJSON_IsNumber(node_); }
bool JsonWrapper::isUInt() const { return cJSON_IsNumber(node_); }
bool JsonWrapper::isDouble() const { return cJSON_IsNumber(node_); }

// A number is changed in place, so through a view the write reaches the viewed tree. With another
// kind the handle lets go of its node and owns a new standalone number, leaving a viewed tree as
// it was.
void JsonWrapper::setOwnNumber(double v) {
  if (cJSON_IsNumber(node_)) {
    cJSON_SetNumberHelper(node_, v);
  } else {
    assign(cJSON_CreateNumber(v));
  }
}

void JsonWrapper::setIntValue(int v) { setOwnNumber(v); }
void JsonWrapper::setDoubleValue(double v) { setOwnNumber(v); }
void JsonWrapper::setUIntValue(unsigned v) { setOwnNumber(static_cast<double>(v)); }

void JsonWrapper::setBooleanValue(bool v) {
  if (cJSON_IsBool(node_)) {
    // Only the kind byte is exchanged, so the ownership flags of the node and its name survive.
    node_->type = (node_->type & ~0xFF) | (v ? cJSON_True : cJSON_False);
    node_->valueint = v ? 1 : 0;
  } else {
    assign(cJSON_CreateBool(v));
  }
}

void JsonWrapper::setStringValue(const char* text) {
  // The new node is created before assign clears the old one, so text may be this node's own
  // string.
  assign(text ? cJSON_CreateString(text) : nullptr);
}

// Adds a missing member, updates a number in place, or replaces a member of another kind. Views of
// the member survive the in-place update but not the replacement.
void JsonWrapper::setNumberMember(const char* name, double v) {
  if (!node_ || !name) return;
  cJSON* n = findNode(name);
  if (!n) {
    cJSON_AddItemToObject(node_, name, cJSON_CreateNumber(v));
  } else if (cJSON_IsNumber(n)) {
    cJSON_SetNumberHelper(n, v);
  } else {
    replace_member(node_, n, cJSON_CreateNumber(v));
  }
}

void JsonWrapper::setIntValue(const char* name, int v) { setNumberMember(name, v); }
void JsonWrapper::setDoubleValue(const char* name, double v) { setNumberMember(name, v); }
void JsonWrapper::setUIntValue(const char* name, unsigned v) {
  setNumberMember(name, static_cast<double>(v));
}

void JsonWrapper::setBooleanValue(const char* name, bool v) {
  if (!node_ || !name) return;
  cJSON* n = findNode(name);
  if (!n) {
    cJSON_AddItemToObject(node_, name, cJSON_CreateBool(v));
  } else if (!((v && cJSON_IsTrue(n)) || (!v && cJSON_IsFalse(n)))) {
    replace_member(node_, n, cJSON_CreateBool(v));
  }
}

// Null text removes the member, or does nothing if there is none. The new string is created before
// the old member is freed, so text may be the member's present value.
void JsonWrapper::setStringValue(const char* name, const char* text) {
  if (!node_ || !name) return;
  cJSON* n = findNode(name);
  if (n) {
    if (!text) {
      cJSON_DetachItemViaPointer(node_, n);
      cJSON_Delete(n);
    } else {
      replace_member(node_, n, cJSON_CreateString(text));
    }
  } else if (text) {
    cJSON_AddItemToObject(node_, name, cJSON_CreateString(text));
  }
}

void JsonWrapper::setObjectValue(const char* name, const cJSON* value) {
  if (!node_ || !name || !value) return;
  // The duplicate is made first, so value may be part of this same tree, even the member about to
  // be replaced. The caller keeps value.
  cJSON* copy = cJSON_Duplicate(value, 1);
  if (!copy) return;
  cJSON* n = findNode(name);
  if (n) {
    replace_member(node_, n, copy);
  } else {
    cJSON_AddItemToObject(node_, name, copy);
  }
}

void JsonWrapper::setObjectValue(const char* name, const JsonWrapper& value) {
  setObjectValue(name, value.node_);
}
void JsonWrapper::setArrayValue(const char* name, const JsonWrapper& value) {
  setObjectValue(name, value.node_);
}

bool JsonWrapper::addStringValueToArray(const char* text) {
  if (!node_ || !text) return false;
  return cJSON_AddItemToArray(node_, cJSON_CreateString(text));
}
bool JsonWrapper::addIntValueToArray(int v) {
  if (!node_) return false;
  return cJSON_AddItemToArray(node_, cJSON_CreateNumber(v));
}
bool JsonWrapper::addUIntValueToArray(unsigned v) {
  if (!node_) return false;
  return cJSON_AddItemToArray(node_, cJSON_CreateNumber(static_cast<double>(v)));
}
bool JsonWrapper::addBoolValueToArray(bool v) {
  if (!node_) return false;
  return cJSON_AddItemToArray(node_, cJSON_CreateBool(v));
}
// On success the tree owns item; on false the caller still does. The same holds for
// addItemToObject.
bool JsonWrapper::addItemToArray(cJSON* item) {
  if (!node_ || !item) return false;
  return cJSON_AddItemToArray(node_, item);
}
bool JsonWrapper::addItemToObject(const char* name, cJSON* item) {
  if (!node_ || !name || !item) return false;
  return cJSON_AddItemToObject(node_, name, item);
}

// Prints the tree directly when it has no wide integer. Otherwise the rewriting happens on a
// duplicate, so this const method leaves the real tree unchanged.
std::string JsonWrapper::toString(bool formatted) const {
  if (!node_) return std::string();
  if (is_wide_integer(node_)) return integer_text(node_->valuedouble);
  // Only this node's own children count: a view's siblings are not printed.
  if (!has_wide_integer(node_->child)) return print(node_, formatted);
  std::unique_ptr<cJSON, void (*)(cJSON*)> copy(cJSON_Duplicate(node_, 1), cJSON_Delete);
  if (!copy) return std::string();
  widen_integers(copy.get());
  return print(copy.get(), formatted);
}

// The text is built before the file is opened, because opening with "wb" empties an existing file
// and a failed print should not cost its contents.
bool JsonWrapper::toFile(const char* path) const {
  if (!node_ || !path || !*path) return false;
  std::string text = toString(true);
  if (text.empty()) return false;
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Buffered bytes may reach the disk only at the close, so a failing close counts as a failed
  // write.
  ok = (std::fclose(f) == 0) && ok;
  return ok;
}

bool JsonWrapper::fromFile(const char* path) { return fromFile(path, nullptr); }

// Replaces the value with the parsed file. A file that cannot be opened or has no bytes leaves the
// old value in place; a read error or malformed text leaves the handle empty.
bool JsonWrapper::fromFile(const char* path, std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (!path || !*path) return fail("cannot be opened: no path");
  FILE* f = std::fopen(path, "rb");
  if (!f) return fail(std::string("cannot be opened: ") + std::strerror(errno));
  std::vector<char> buf(kMaxFileBytes + 1);
  size_t n = std::fread(buf.data(), 1, kMaxFileBytes, f);
  // Saved at once, since the close below may overwrite errno.
  const int read_errno = errno;
  bool read_error = std::ferror(f) != 0;
  std::fclose(f);
  if (read_error) {
    // A read that broke off part-way must not leave half-old state behind.
    clear();
    owns_ = true;
    return fail(std::string("cannot be read: ") + std::strerror(read_errno));
  }
  if (n == 0) return fail("empty");
  buf[n] = '\0';
  clear();
  owns_ = true;
  const char* end = nullptr;
  node_ = cJSON_ParseWithOpts(buf.data(), &end, 0);
  if (node_) return true;
  // Line and column (from 1) of the byte where the parser gave up.
  size_t line = 1;
  size_t column = 1;
  const char* stop = end && end >= buf.data() && end <= buf.data() + n ? end : buf.data();
  for (const char* p = buf.data(); p < stop; ++p) {
    if (*p == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fail("not a JSON text (error at line " + std::to_string(line) + ", column " +
              std::to_string(column) + ")");
}

// The other side wins on conflicts: {"a":1,"b":2} merged with {"a":9,"c":3} becomes
// {"a":9,"b":2,"c":3}. Other loses the children that were moved.
void JsonWrapper::merge(JsonWrapper& other) {
  if (!other.node_) return;
  if (!node_) {
    // An empty handle adopts the whole tree along with its ownership status. Other keeps pointing
    // at the same nodes as a view.
    node_ = other.node_;
    owns_ = other.owns_;
    other.owns_ = false;
    return;
  }
  merge_into(node_, other.node_);
}

void JsonWrapper::merge(const char* text) {
  // The temporary frees whatever was not moved. If its tree was adopted whole, owns_ is already
  // false and its destructor frees nothing.
  JsonWrapper tmp(text);
  merge(tmp);
}

// This handle's values win, but the result is built in the other tree: {"a":1,"b":2} with
// {"a":9,"c":3} gives {"a":1,"c":3,"b":2}.
void JsonWrapper::reverse_merge(JsonWrapper& other) {
  if (!other.node_) return;
  if (node_) merge_into(other.node_, node_);
  // Must come after the merge: the children worth keeping have moved by then, so only the
  // leftovers are freed.
  clear();
  node_ = other.node_;
  owns_ = other.owns_;
  other.owns_ = false;
}

void JsonWrapper::reverse_merge(const char* text) {
  JsonWrapper tmp(text);
  reverse_merge(tmp);
}

}  // namespace cjson
}  // namespace commons
}  // namespace tavro
