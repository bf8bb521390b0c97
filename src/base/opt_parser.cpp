/*
 * Turns a command line into typed variables that the caller has bound to option names beforehand.
 * Registration stores the variable's address and type in long_opts_; a scan builds a getopt table
 * from that map, finds the matched option by name and converts its word straight into the bound
 * variable. Bad input is logged and ends the scan, while variables converted earlier keep their
 * new values. Usage text goes through a second map keyed by registration number, because
 * long_opts_ has no order. getopt keeps its state in globals, so two scans must not run at the
 * same time.
 */
#include "base/opt_parser.h"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "base/log.h"

namespace tavro {
namespace base {

namespace {

// A null result, as for kBool, makes print_usage show the option name without a value placeholder.
const char* usage_tag(opt_parser::pointer_type type) {
  switch (type) {
    case opt_parser::kInt32:
      return "INTEGER32";
    case opt_parser::kUInt32:
      return "UINTEGER32";
    case opt_parser::kInt64:
      return "INTEGER64";
    case opt_parser::kUInt64:
      return "UINTEGER64";
    case opt_parser::kDouble:
      return "DOUBLE";
    case opt_parser::kString:
      return "STRING";
    case opt_parser::kIPv4:
      return "ddd.ddd.ddd.ddd";
    case opt_parser::kMacAddr:
      return "xx:xx:xx:xx:xx:xx";
    default:
      return nullptr;
  }
}

}  // namespace

opt_parser::opt_parser() : sequence_(0) {}
opt_parser::~opt_parser() = default;

// The number is used up even if insert_long_opt then refuses the option, so seq values are unique
// and rising but may have gaps.
opt_parser::internal_opt opt_parser::make_opt(pointer_type type, const char* help,
                                              opt_type optType) {
  internal_opt opt;
  opt.type = type;
  opt.bool_value = nullptr;
  opt.help = help;
  opt.optType = optType;
  opt.seq = ++sequence_;
  return opt;
}

// The kind and the union member must match the variable's type: fill_arg picks the pointer to
// write through by kind alone.
#define TAVRO_DEFINE_ADD_LONG_OPT(T, kind, member)                                             \
  bool opt_parser::add_long_opt(const char* name, T* value, const char* help, opt_type type) { \
    internal_opt opt = make_opt(kind, help, type);                                             \
    opt.member = value;                                                                        \
    return insert_long_opt(opt, name);                                                         \
  }

TAVRO_DEFINE_ADD_LONG_OPT(bool, kBool, bool_value)
TAVRO_DEFINE_ADD_LONG_OPT(int32_t, kInt32, i32_value)
TAVRO_DEFINE_ADD_LONG_OPT(uint32_t, kUInt32, u32_value)
TAVRO_DEFINE_ADD_LONG_OPT(int64_t, kInt64, i64_value)
TAVRO_DEFINE_ADD_LONG_OPT(uint64_t, kUInt64, u64_value)
TAVRO_DEFINE_ADD_LONG_OPT(double, kDouble, double_value)
TAVRO_DEFINE_ADD_LONG_OPT(std::string, kString, string_value)
TAVRO_DEFINE_ADD_LONG_OPT(ipv4, kIPv4, ip_value)
TAVRO_DEFINE_ADD_LONG_OPT(mac_addr, kMacAddr, mac_value)

#undef TAVRO_DEFINE_ADD_LONG_OPT

bool opt_parser::insert_long_opt(internal_opt& opt, const char* name) {
  if (name == nullptr) {
    TAVRO_LOG(ERROR_LOG, "A full parameter should be supplied!");
    return false;
  }
  // The first registration of a name wins; a duplicate leaves the earlier binding untouched.
  if (long_opts_.count(name)) {
    TAVRO_LOG(ERROR_LOG, "{%s} has been occupied yet!", name);
    return false;
  }
  // print_usage streams help directly, so it must not be null. Only the pointer is kept, so the
  // text has to outlive the parser's use of it, whereas the name is copied into the map key.
  if (opt.help == nullptr || opt.help[0] == '\0') opt.help = "NA";
  long_opts_.emplace(name, opt);
  return true;
}

bool opt_parser::parse_opts(int argc, char* const* argv) {
  std::vector<option> table;
  table.reserve(long_opts_.size() + 1);
  for (const auto& kv : long_opts_) {
    option o;
    // Points into the map's own key, so long_opts_ must not change while the table is in use.
    o.name = kv.first.c_str();
    o.has_arg = kv.second.optType == opt_argu ? optional_argument : required_argument;
    o.flag = nullptr;
    o.val = 0;
    table.push_back(o);
  }
  // getopt finds the end of the table by this all-zero entry.
  table.push_back(option{nullptr, 0, nullptr, 0});

  // 0 rather than 1: glibc then also resets its permutation state, so a
  // previous scan cannot leak into this one.
  optind = 0;
  optarg = nullptr;
  for (;;) {
    int index = 0;
    int c = getopt_long_only(argc, argv, "", table.data(), &index);
    // Zero means a long option matched, since each entry has a null flag and val 0; index then
    // tells which one.
    if (c == 0) {
      const char* name = table[index].name;
      const internal_opt& opt = long_opts_.at(name);
      const char* arg = optarg;
      // For an optional argument getopt sets optarg only for the attached form. "--x=5" arrives
      // with optarg "5", but "--x 5" arrives with null, so the next word is taken here and optind
      // moves past it, or it would be reported later as a stray word.
      if (arg == nullptr && optind < argc) arg = argv[optind++];
      if (!fill_arg(name, opt, arg)) {
        optind = 0;
        return false;
      }
      continue;
    }
    if (c == -1) {
      int next = optind;
      optind = 0;
      // getopt moves words that belong to no option to the end, so anything left at optind is a
      // stray word and fails the parse.
      if (next < argc) {
        TAVRO_LOG(ERROR_LOG, "Unrecognized option argument: %s", argv[next]);
        return false;
      }
      return true;
    }
    if (c == '?') {
      int next = optind;
      optind = 0;
      // On an error optind has already moved past the offending word, hence next - 1; the bounds
      // check covers an index outside argv.
      const char* word = next > 0 && next - 1 < argc ? argv[next - 1] : "";
      if (next < argc) {
        TAVRO_LOG(ERROR_LOG, "Unrecognized option argument: %s", word);
      } else {
        TAVRO_LOG(ERROR_LOG, "Unregconized option argument %s", word);
      }
      return false;
    }
  }
}

bool opt_parser::fill_arg(const char* name, const internal_opt& opt, const char* arg) {
  // Reached with null when an option with an optional argument is the last word and has no
  // attached value.
  if (arg == nullptr) {
    TAVRO_LOG(ERROR_LOG, "No argument available for %s", name);
    return false;
  }
  char* end = nullptr;
  // The integer cases break out to the shared message below when conversion stops early: for "12x"
  // end points at the 'x', and the variable keeps its old value.
  switch (opt.type) {
    case kBool: {
      unsigned long v = strtoul(arg, &end, 10);
      if (*end != '\0') break;
      *opt.bool_value = v != 0;
      return true;
    }
    case kInt32: {
      long v = strtol(arg, &end, 10);
      if (*end != '\0') break;
      *opt.i32_value = static_cast<int32_t>(v);
      return true;
    }
    case kUInt32: {
      unsigned long v = strtoul(arg, &end, 10);
      if (*end != '\0') break;
      *opt.u32_value = static_cast<uint32_t>(v);
      return true;
    }
    case kInt64: {
      long long v = strtoll(arg, &end, 10);
      if (*end != '\0') break;
      *opt.i64_value = static_cast<int64_t>(v);
      return true;
    }
    case kUInt64: {
      unsigned long long v = strtoull(arg, &end, 10);
      if (*end != '\0') break;
      *opt.u64_value = static_cast<uint64_t>(v);
      return true;
    }
    case kDouble: {
      double v = strtod(arg, &end);
      if (*end != '\0') {
        TAVRO_LOG(ERROR_LOG, "Invalid double argument: %s", arg);
        return false;
      }
      *opt.double_value = v;
      return true;
    }
    case kString:
      *opt.string_value = arg;
      return true;
    case kIPv4:
      return parse_ipv4(arg, opt.ip_value);
    case kMacAddr:
      return parse_mac_addr(arg, opt.mac_value);
    default:
      return true;
  }
  TAVRO_LOG(ERROR_LOG, "Invalid integer argument: %s", arg);
  return false;
}

bool opt_parser::parse_ipv4(const char* text, ipv4* out) {
  ipv4 v;
  if (sscanf(text, "%hhu.%hhu.%hhu.%hhu", &v.repr[0], &v.repr[1], &v.repr[2], &v.repr[3]) != 4) {
    TAVRO_LOG(ERROR_LOG, "Illegal IP Format: %s", text);
    return false;
  }
  *out = v;
  return true;
}

bool opt_parser::parse_mac_addr(const char* text, mac_addr* out) {
  mac_addr v;
  uint8_t* b = v.addr_bytes;
  if (sscanf(text, "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) !=
      6) {
    TAVRO_LOG(ERROR_LOG, "Illegal ethernet physical address: %s", text);
    return false;
  }
  *out = v;
  return true;
}

void opt_parser::save_to_exopts() const {
  for (const auto& kv : long_opts_) {
    // emplace keeps entries that exist already, so repeated calls add only new options. The stored
    // name pointer refers to the key in long_opts_, which stays in place when that map rehashes.
    ex_long_opts_.emplace(kv.second.seq, ex_internal_opt{kv.second, kv.first.c_str()});
  }
}

void opt_parser::print_usage(const char* program, std::ostream& out) const {
  size_t len = std::char_traits<char>::length(program);
  out << "Usage: \n  " << program << " ";
  save_to_exopts();
  for (const auto& kv : ex_long_opts_) {
    out << "--" << kv.second.long_opt << " ";
    const char* tag = usage_tag(kv.second.stru_opt.type);
    if (tag != nullptr) out << tag << " ";
  }
  out << std::endl;
  for (const auto& kv : ex_long_opts_) {
    // Three spaces plus the program's length line the names up with the first option above: for
    // "app" both start after six characters.
    out << "   " << std::string(len, ' ') << "--" << kv.second.long_opt << "     ("
        << kv.second.stru_opt.help << ")" << std::endl;
  }
}

void opt_parser::clear() {
  // Both maps go together because ex_long_opts_ points at keys owned by long_opts_. Numbering
  // continues from the old sequence_.
  long_opts_.clear();
  ex_long_opts_.clear();
}

}  // namespace base
}  // namespace tavro
