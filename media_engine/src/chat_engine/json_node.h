// A small handle on a cJSON tree: the "che.*" handlers, the parameter collection and the video
// engine read JSON parameter values through it, and answers are printed through it.
//
// A node owns its tree (deletes it at its end or on parse) or views a member of another tree.
// Every read of an empty node, or of a member that is missing or of another type, answers the
// default or "missing"; nothing throws. Member names compare without regard to ASCII case, and
// the first matching member wins.
#pragma once

#include <string>

struct cJSON;

namespace tavro {
namespace media {

class JsonNode {
 public:
  // Over the children of an object or array.
  struct Iterator {
    const cJSON* element = nullptr;  // null at the end
    int index = 0;

    static Iterator begin(const JsonNode& node);
    Iterator next() const;
    bool atEnd() const { return element == nullptr; }
  };

  // Empty and owning.
  JsonNode() = default;
  JsonNode(cJSON* item, bool owned) : item_(item), owned_(owned) {}
  // Empty and owning, then parse(text).
  explicit JsonNode(const char* text);
  ~JsonNode();
  JsonNode(const JsonNode&) = delete;
  JsonNode& operator=(const JsonNode&) = delete;

  // Drops an owned tree; a non-empty text that parses becomes the new owned tree, anything else
  // leaves the node empty.
  void parse(const char* text);

  bool isValid() const { return item_ != nullptr; }
  bool isArray() const;
  cJSON* item() const { return item_; }
  bool owned() const { return owned_; }

  // The printed tree; "" for an empty node or a failed print.
  std::string toString(bool formatted) const;

  cJSON* getMember(const char* name) const;
  // out views the member when it is an object. Otherwise, with create: an empty owning node
  // first gets an empty object as its tree; a node with a tree gets a new empty object under
  // name and the lookup is repeated without create (a member of that name but of another type,
  // which comes first, leaves out empty). In every other case out is empty.
  void getObject(JsonNode& out, const char* name, bool create);
  // out views the member when it is an array, else out is empty.
  void getArray(JsonNode& out, const char* name) const;

  bool tryGetIntValue(const char* name, int& out) const;
  int getIntValue(const char* name, int defaultValue) const;
  // The number truncated to 64 bits, taken as unsigned 32-bit: -1 reads 4294967295.
  bool tryGetUIntValue(const char* name, unsigned int& out) const;
  unsigned int getUIntValue(const char* name, unsigned int defaultValue) const;
  double getDoubleValue(const char* name, double defaultValue) const;
  // The text stays owned by the tree.
  const char* getStringValue(const char* name, const char* defaultValue) const;
  // True when the member exists, of any type; out = (it is the true literal).
  bool tryGetBooleanValue(const char* name, bool& out) const;
  // The true and false literals; the default for any other type or a missing member.
  bool getBooleanValue(const char* name, bool defaultValue) const;

  // Elements of an array node: the integer value of any element (0 for a non-number) and the
  // text of any element (null for a non-string); the default for an empty node, a node that is
  // not an array, or an index past the end.
  int intAt(int index, int defaultValue) const;
  const char* stringAt(int index, const char* defaultValue) const;

 private:
  void reset(cJSON* item, bool owned);
  cJSON* elementAt(int index) const;

  cJSON* item_ = nullptr;
  bool owned_ = true;
};

}  // namespace media
}  // namespace tavro
