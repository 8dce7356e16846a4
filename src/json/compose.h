#pragma once
// The shape shared by the JSON text and the log form: arrays in brackets, objects in braces,
// elements and members joined by ", ", names and values by ": ". Only scalars differ, so each
// form supplies `Form::text(out, text)` and `Form::scalar(out, value)`. `out` is a std::string
// or anything with the same += for characters and texts.

#include "json/json.h"

#include <string>

namespace json::detail {

template <class Form, class Out>
void compose(Out& out, const Value& v) {
    const char* separator = "";
    switch (v.kind()) {
        case Value::Kind::array:
            out += '[';
            for (const auto& element : v.as_array()) {
                out += separator;
                compose<Form>(out, element);
                separator = ", ";
            }
            out += ']';
            return;
        case Value::Kind::object:
            out += '{';
            for (const auto& [name, value] : v.as_object()) {
                out += separator;
                Form::text(out, name);
                out += ": ";
                compose<Form>(out, value);
                separator = ", ";
            }
            out += '}';
            return;
        case Value::Kind::string:
            Form::text(out, v.as_string());
            return;
        default:
            Form::scalar(out, v);
    }
}

}  // namespace json::detail
