// Typed long-option parser over getopt_long_only.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <unordered_map>

namespace tavro {
namespace base {

// Both members cover the same four bytes, so filling repr from left to right also sets ip.
union ipv4 {
  uint32_t ip;  // network byte order
  uint8_t repr[4];
};

struct mac_addr {
  uint8_t addr_bytes[6];
};

// Holds pointers to the caller's variables, not values, so those variables must live until the
// last parse_opts call.
class opt_parser {
 public:
  // With opt_argu, parse_opts also accepts a value in the following word, although getopt itself
  // reports only an attached one.
  enum opt_type {
    no_argu = 0,
    require_argu = 1,
    opt_argu = 2,
  };

  enum pointer_type {
    kBool = 0,
    kInt32 = 1,
    kUInt32 = 2,
    kInt64 = 3,
    kUInt64 = 4,
    kDouble = 5,
    kString = 6,
    kIPv4 = 7,
    kMacAddr = 8,
  };

  // type tells which union member is in use; reading another one would write through a pointer of
  // the wrong type.
  struct internal_opt {
    pointer_type type;
    union {
      bool* bool_value;
      int32_t* i32_value;
      uint32_t* u32_value;
      int64_t* i64_value;
      uint64_t* u64_value;
      double* double_value;
      std::string* string_value;
      ipv4* ip_value;
      mac_addr* mac_value;
    };
    const char* help;
    opt_type optType;
    int seq;
  };

  // A copy of the registration plus its name, borrowed from the key in long_opts_ and valid only
  // until clear.
  struct ex_internal_opt {
    internal_opt stru_opt;
    const char* long_opt;
  };

  opt_parser();
  ~opt_parser();
  opt_parser(const opt_parser&) = delete;
  opt_parser& operator=(const opt_parser&) = delete;

  bool add_long_opt(const char* name, bool* value, const char* help, opt_type type = require_argu);
  bool add_long_opt(const char* name, int32_t* value, const char* help,
                    opt_type type = require_argu);
  bool add_long_opt(const char* name, uint32_t* value, const char* help,
                    opt_type type = require_argu);
  bool add_long_opt(const char* name, int64_t* value, const char* help,
                    opt_type type = require_argu);
  bool add_long_opt(const char* name, uint64_t* value, const char* help,
                    opt_type type = require_argu);
  bool add_long_opt(const char* name, double* value, const char* help,
                    opt_type type = require_argu);
  bool add_long_opt(const char* name, std::string* value, const char* help,
                    opt_type type = require_argu);
  bool add_long_opt(const char* name, ipv4* value, const char* help, opt_type type = require_argu);
  bool add_long_opt(const char* name, mac_addr* value, const char* help,
                    opt_type type = require_argu);

  // True when every word after the program name was consumed and converted.
  // Variables of options not given keep their contents, so set defaults first.
  bool parse_opts(int argc, char* const* argv);

  // program must not be null, since its length is taken for the indentation. The call is const yet
  // fills the mutable ex_long_opts_, so concurrent calls on one parser need outside locking.
  void print_usage(const char* program, std::ostream& out) const;
  void save_to_exopts() const;
  // Forgets the options but leaves the bound variables as they are; the same names can then be
  // registered again.
  void clear();

 private:
  static bool parse_ipv4(const char* text, ipv4* out);
  static bool parse_mac_addr(const char* text, mac_addr* out);
  internal_opt make_opt(pointer_type type, const char* help, opt_type optType);
  bool insert_long_opt(internal_opt& opt, const char* name);
  bool fill_arg(const char* name, const internal_opt& opt, const char* arg);

  std::unordered_map<std::string, internal_opt> long_opts_;
  // Keyed by seq, so iteration follows registration order. Filled on demand by save_to_exopts.
  mutable std::map<int, ex_internal_opt> ex_long_opts_;
  int sequence_;
};

}  // namespace base
}  // namespace tavro
