// Tests of every operation: the list comes from the operations' table
// (src/operations.def), so a new operation is tested without being named
// here; each test keeps its own argument values per operation. The calls go
// through the generated caller (src/operation_call.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "operation_call.h"
#include "operations.h"
#include "support/test_support.h"

namespace korvel_test {

namespace ops = korvel::ops;

// A value for one argument: a text (null included), an int32 or a double.
using ArgumentValue = std::variant<const char*, int32_t, double>;
struct NamedValue {
  std::string name;
  ArgumentValue value;
};
using ArgumentValues = std::vector<NamedValue>;

// Argument values by operation (C name); several sets mean a call with each.
using ArgumentValuesByOperation = std::map<std::string, std::vector<ArgumentValues>>;

// The generated caller's argument source: the given inputs in order, the
// named values, and the table's fallback for an argument not named.
class ValuesByName {
 public:
  ValuesByName(std::vector<std::pair<const uint8_t*, uint64_t>> inputs, const ArgumentValues& values,
               uint64_t* out_size)
      : inputs_(std::move(inputs)), values_(values), out_size_(out_size) {}

  std::pair<const uint8_t*, uint64_t> input(const ops::ParamRequest& request) const {
    return inputs_.at(request.index_of_kind);
  }
  uint64_t* out_size() const { return out_size_; }
  const char* text(const ops::ParamRequest& request) const {
    const ArgumentValue* value = find(request.param);
    if (value == nullptr) return request.param.fallback_text[0] == '\0' ? nullptr : request.param.fallback_text;
    if (const auto* text = std::get_if<const char*>(value)) return *text;
    ADD_FAILURE() << request.param.name << " is a text argument";
    return nullptr;
  }
  int32_t int32(const ops::ParamRequest& request) const {
    const ArgumentValue* value = find(request.param);
    if (value == nullptr) return static_cast<int32_t>(request.param.fallback);
    if (const auto* number = std::get_if<int32_t>(value)) return *number;
    ADD_FAILURE() << request.param.name << " is an int32 argument";
    return 0;
  }
  double real(const ops::ParamRequest& request) const {
    const ArgumentValue* value = find(request.param);
    if (value == nullptr) return request.param.fallback;
    if (const auto* number = std::get_if<double>(value)) return *number;
    if (const auto* whole = std::get_if<int32_t>(value)) return *whole;
    ADD_FAILURE() << request.param.name << " is a double argument";
    return 0;
  }

 private:
  const ArgumentValue* find(const ops::Param& argument) const {
    for (const NamedValue& named : values_)
      if (named.name == argument.name) return &named.value;
    return nullptr;
  }

  std::vector<std::pair<const uint8_t*, uint64_t>> inputs_;
  const ArgumentValues& values_;
  uint64_t* out_size_;
};

// "format=png, time=0.5"
inline std::string describe(const ArgumentValues& values) {
  std::string text;
  for (const NamedValue& named : values) {
    text += (text.empty() ? "" : ", ") + named.name + "=";
    if (const auto* s = std::get_if<const char*>(&named.value)) text += *s == nullptr ? "NULL" : *s;
    if (const auto* i = std::get_if<int32_t>(&named.value)) text += std::to_string(*i);
    if (const auto* d = std::get_if<double>(&named.value)) {
      std::ostringstream number;
      number << *d;
      text += number.str();
    }
  }
  return text;
}

// One call of an operation in a test of every operation: its argument
// values, and which of its inputs holds the bytes under test (any other
// input holds a good file).
struct OperationCall {
  const ops::Operation* operation;
  ArgumentValues values;
  size_t tested_input;
  std::string name;  // e.g. "extract_audio(format=wav)", "merge_videos input 2 of 2"

  ops::OperationResult run(const uint8_t* data, uint64_t size, const Bytes& other_input,
                           uint64_t* out_size) const {
    std::vector<std::pair<const uint8_t*, uint64_t>> inputs(operation->inputs(),
                                                            {other_input.data(), other_input.size()});
    inputs[tested_input] = {data, size};
    ValuesByName source(std::move(inputs), values, out_size);
    return ops::call_operation(*operation, source);
  }
};

// Every operation of the table: once per set of values given for it (once
// with the table's fallbacks when none is given), and for each of its inputs.
// A C name in `values` that the table lacks, or an argument name its
// operation lacks, fails the test.
inline std::vector<OperationCall> calls_of_every_operation(const ArgumentValuesByOperation& values) {
  for (const auto& [c_name, sets] : values) {
    const ops::Operation* operation = ops::find_operation(c_name.c_str());
    if (operation == nullptr) {
      ADD_FAILURE() << "no operation " << c_name << " in operations.def";
      continue;
    }
    for (const ArgumentValues& set : sets)
      for (const NamedValue& named : set)
        if (operation->argument(named.name.c_str()) == nullptr)
          ADD_FAILURE() << c_name << " has no argument " << named.name;
  }
  std::vector<OperationCall> calls;
  for (const ops::Operation& operation : ops::kOperations) {
    const auto given = values.find(operation.c_name);
    const std::vector<ArgumentValues> sets =
        given == values.end() ? std::vector<ArgumentValues>{{}} : given->second;
    const size_t inputs = operation.inputs();
    for (const ArgumentValues& set : sets) {
      for (size_t input = 0; input < inputs; ++input) {
        std::string name = operation.c_name;
        if (!set.empty()) name += "(" + describe(set) + ")";
        if (inputs > 1) name += " input " + std::to_string(input + 1) + " of " + std::to_string(inputs);
        calls.push_back({&operation, set, input, name});
      }
    }
  }
  return calls;
}

}  // namespace korvel_test
