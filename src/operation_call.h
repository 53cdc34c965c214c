// Calling the exported operations through their declarations in
// operations.def: the C signature each declaration spells out is checked at
// compile time against the function include/korvel.h declares, and any
// operation can be called with its arguments taken from a source, so the
// tool, the fuzz target and the tests never restate a signature.
//
// A source is any object with these members (each asked once per parameter,
// in no particular order):
//   std::pair<const uint8_t*, uint64_t> input(const ParamRequest&)
//   uint64_t* out_size()
//   const char* text(const ParamRequest&)
//   int32_t int32(const ParamRequest&)
//   double real(const ParamRequest&)
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "korvel.h"
#include "operations.h"

namespace korvel {
namespace ops {

// The C type an argument of each Type is passed as.
template <Type>
struct CTypeOf;
template <>
struct CTypeOf<Type::TEXT> {
  using type = const char*;
};
template <>
struct CTypeOf<Type::INT32> {
  using type = int32_t;
};
template <>
struct CTypeOf<Type::DOUBLE> {
  using type = double;
};

template <Type type>
using CType = typename CTypeOf<type>::type;

// REPORT operations return their JSON text, the others a block of bytes.
template <Output output>
using ResultOf = std::conditional_t<output == Output::REPORT, char*, uint8_t*>;

// The position of the operation called `c_name` in kOperations
// (kOperationCount when it is not declared).
constexpr size_t index_of(const char* c_name) {
  for (size_t i = 0; i < kOperationCount; ++i)
    if (same_name(kOperations[i].c_name, c_name)) return i;
  return kOperationCount;
}

// The exported function of kOperations[Index]. Its specialisations also hold
// the signature check: each is the function type the declaration's parameter
// list spells out, or the build stops here.
template <size_t Index>
struct ExportedFunction;

namespace detail {
template <typename Result, typename... Params>
using CFunction = Result (*)(Params...);
}  // namespace detail

#define KORVEL_OPERATION(c_name, verb, python_name, needs, output, help)  \
  template <>                                                            \
  struct ExportedFunction<index_of(#c_name)> {                           \
    static constexpr auto function = &::c_name;                          \
    static_assert(std::is_same_v<decltype(&::c_name),                    \
                                 detail::CFunction<ResultOf<Output::output>
#define KORVEL_INPUT(name) , const uint8_t*, uint64_t
#define KORVEL_OUT_SIZE() , uint64_t*
#define KORVEL_ARG(name, type, ...) , CType<Type::type>
#define KORVEL_END()                                                              \
  >>,                                                                             \
                  "this declaration in operations.def and the function of its "   \
                  "name in include/korvel.h have different signatures");          \
  };
#include "operations.def"

// What a source is asked for: one parameter of one operation, with its place
// among the operation's parameters like it (inputs counted apart, arguments
// by C type), so that a source can hand out "the first text, the second
// number" without knowing the operation.
struct ParamRequest {
  const Operation& operation;
  const Param& param;
  size_t index_of_kind;
};

// What a call returned, as the library returned it (released with free()):
// a REPORT operation's text, or another operation's block; null on failure.
struct OperationResult {
  uint8_t* block = nullptr;
  char* report = nullptr;
};

namespace detail {

template <size_t Op, size_t P>
constexpr size_t index_of_kind() {
  const Param& param = kOperations[Op].params[P];
  size_t before = 0;
  for (size_t i = 0; i < P; ++i) {
    const Param& other = kOperations[Op].params[i];
    before += other.role == param.role && other.type == param.type;
  }
  return before;
}

// The C arguments parameter P of operation Op stands for: two for an input
// (its bytes and their length), one for the others.
template <size_t Op, size_t P, typename Source>
auto c_arguments(Source& source) {
  constexpr Param param = kOperations[Op].params[P];
  const ParamRequest request{kOperations[Op], kOperations[Op].params[P], index_of_kind<Op, P>()};
  if constexpr (param.role == Role::kInput) {
    const std::pair<const uint8_t*, uint64_t> bytes = source.input(request);
    return std::tuple<const uint8_t*, uint64_t>(bytes.first, bytes.second);
  } else if constexpr (param.role == Role::kOutSize) {
    return std::tuple<uint64_t*>(source.out_size());
  } else if constexpr (param.type == Type::TEXT) {
    return std::tuple<const char*>(source.text(request));
  } else if constexpr (param.type == Type::INT32) {
    return std::tuple<int32_t>(source.int32(request));
  } else {
    static_assert(param.type == Type::DOUBLE, "an argument type without a C type");
    return std::tuple<double>(source.real(request));
  }
}

template <size_t Op, typename Source, size_t... P>
ResultOf<kOperations[Op].output> call_with(Source& source, std::index_sequence<P...>) {
  return std::apply(ExportedFunction<Op>::function,
                    std::tuple_cat(c_arguments<Op, P>(source)...));
}

inline void keep(char* report, OperationResult* result) { result->report = report; }
inline void keep(uint8_t* block, OperationResult* result) { result->block = block; }

template <typename Source, size_t... Op>
OperationResult call_by_index(size_t index, Source& source, std::index_sequence<Op...>);

}  // namespace detail

// Calls kOperations[Op] with arguments from `source`.
template <size_t Op, typename Source>
ResultOf<kOperations[Op].output> call_operation(Source& source) {
  static_assert(Op < kOperationCount, "no such operation");
  return detail::call_with<Op>(source, std::make_index_sequence<kOperations[Op].param_count>());
}

// Calls `operation` (an entry of kOperations) with arguments from `source`.
template <typename Source>
OperationResult call_operation(const Operation& operation, Source& source) {
  return detail::call_by_index(static_cast<size_t>(&operation - kOperations), source,
                               std::make_index_sequence<kOperationCount>());
}

template <typename Source, size_t... Op>
OperationResult detail::call_by_index(size_t index, Source& source, std::index_sequence<Op...>) {
  OperationResult result;
  ((index == Op ? keep(call_operation<Op>(source), &result) : void()), ...);
  return result;
}

}  // namespace ops
}  // namespace korvel
