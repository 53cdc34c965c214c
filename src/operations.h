// The operations as data: src/operations.def read into constant tables, for
// the library's own argument checks, the command-line tool, the fuzz target
// and the tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace korvel {
namespace ops {

enum class Needs { MEDIA, VIDEO, AUDIO, VIDEO_OR_AUDIO };
enum class Output { REPORT, OWN_CONTAINER, BY_MUXER, BY_AUDIO_FORMAT, BY_IMAGE_FORMAT, MP4, GIF };
enum class Role { kInput, kOutSize, kArgument };
enum class Type { NONE, TEXT, INT32, DOUBLE };
enum class Kind { NONE, ANY_TEXT, MUXER, CHOICE, NUMBER, INTEGER, SIZE, TURN };
enum class Place { NONE, POSITIONAL, REQUIRED, LEADING, OPTIONAL };

struct Param {
  Role role;
  const char* name;
  Type type;
  Kind kind;
  Place place;
  double minimum, maximum;
  const char* fallback_text;  // TEXT arguments: "" for none
  double fallback;            // numeric arguments
  const char* metavar;
  const char* accepted;
  const char* help;
};

constexpr bool same_name(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

struct Operation {
  const char* c_name;
  const char* verb;
  const char* python_name;
  Needs needs;
  Output output;
  const char* help;
  const Param* params;
  size_t param_count;

  constexpr const Param* begin() const { return params; }
  constexpr const Param* end() const { return params + param_count; }
  // The argument called `name`, or null.
  constexpr const Param* argument(const char* name) const {
    for (size_t i = 0; i < param_count; ++i)
      if (params[i].role == Role::kArgument && same_name(params[i].name, name)) return &params[i];
    return nullptr;
  }
  size_t inputs() const {
    size_t n = 0;
    for (const Param& p : *this) n += p.role == Role::kInput;
    return n;
  }
};

namespace detail {
// A fallback is a text for TEXT arguments and a number for the others.
template <typename T>
constexpr const char* text_or(T value) {
  if constexpr (std::is_arithmetic_v<T>) return "";
  else return value;
}
template <typename T>
constexpr double number_or(T value) {
  if constexpr (std::is_arithmetic_v<T>) return static_cast<double>(value);
  else return 0;
}

#define KORVEL_OPERATION(c_name, verb, python_name, needs, output, help) \
  constexpr Param c_name##_params[] = {
#define KORVEL_INPUT(name) \
  {Role::kInput, #name, Type::NONE, Kind::NONE, Place::NONE, 0, 0, "", 0, "", "", ""},
#define KORVEL_OUT_SIZE() \
  {Role::kOutSize, "out_size", Type::NONE, Kind::NONE, Place::NONE, 0, 0, "", 0, "", "", ""},
#define KORVEL_ARG(name, type, kind, place, minimum, maximum, fallback, metavar, accepted, help) \
  {Role::kArgument, #name, Type::type, Kind::kind, Place::place, minimum, maximum,              \
   text_or(fallback), number_or(fallback), metavar, accepted, help},
#define KORVEL_END() };
#include "operations.def"
}  // namespace detail

#define KORVEL_OPERATION(c_name, verb, python_name, needs, output, help)                \
  Operation{#c_name, verb, python_name, Needs::needs, Output::output, help,             \
            detail::c_name##_params,                                                    \
            sizeof(detail::c_name##_params) / sizeof(detail::c_name##_params[0])},
inline constexpr Operation kOperations[] = {
#include "operations.def"
};

// The failure reasons' texts, by category.
enum class Reason { ARGUMENT, INPUT, MISSING_VIDEO, MISSING_AUDIO, MISSING_VIDEO_OR_AUDIO, ENCODING };
struct ReasonText {
  Reason reason;
  const char* text;
};
#define KORVEL_REASON(category, text) ReasonText{Reason::category, text},
inline constexpr ReasonText kReasons[] = {
#include "operations.def"
};
#define KORVEL_ARGUMENT_LINE(text) text,
inline constexpr const char* kArgumentLines[] = {
#include "operations.def"
};

inline constexpr const char* reason_text(Reason reason) {
  for (const ReasonText& r : kReasons)
    if (r.reason == reason) return r.text;
  return "";
}

inline constexpr size_t kOperationCount = sizeof(kOperations) / sizeof(kOperations[0]);

// The operation whose C name, verb or Python name is `name`, or null.
inline const Operation* find_operation(const char* name) {
  for (const Operation& op : kOperations)
    if (std::strcmp(op.c_name, name) == 0 || std::strcmp(op.verb, name) == 0 ||
        std::strcmp(op.python_name, name) == 0)
      return &op;
  return nullptr;
}

// The declaration of `c_name` in this table, for code that must name it;
// meant for constant expressions, where a name not declared stops the build.
inline constexpr const Operation& operation(const char* c_name) {
  for (const Operation& op : kOperations)
    if (same_name(op.c_name, c_name)) return op;
  throw "operation not declared in operations.def";
}

// One of the words of a CHOICE argument's `accepted` text ("a, b or c"): the
// words stand between ", " and " or ", as the Python package splits them, so
// "or" itself is no word.
inline bool is_choice(const Param& p, const char* value) {
  const size_t length = std::strlen(value);
  if (length == 0) return false;
  for (const char* word = p.accepted;;) {
    const char* end = word;
    while (*end != '\0' && std::strncmp(end, ", ", 2) != 0 && std::strncmp(end, " or ", 4) != 0) ++end;
    if (static_cast<size_t>(end - word) == length && std::strncmp(word, value, length) == 0) return true;
    if (*end == '\0') return false;
    word = end + (*end == ',' ? 2 : 4);
  }
}

// The numeric checks of NUMBER, INTEGER, SIZE and TURN arguments: what the
// tool and the package refuse before the input is read.
inline bool number_accepted(const Param& p, double value) {
  if (!std::isfinite(value) || value < p.minimum || value > p.maximum) return false;
  switch (p.kind) {
    case Kind::NUMBER: return true;
    case Kind::INTEGER: return value == std::trunc(value);
    case Kind::SIZE: return value == std::trunc(value) && value != 1;
    case Kind::TURN: {
      if (value != std::trunc(value)) return false;
      const auto degrees = static_cast<int64_t>(value);
      return degrees % 90 == 0 && degrees % 360 != 0;
    }
    default: return false;
  }
}

}  // namespace ops
}  // namespace korvel
