// A small JSON reader for tests: reports written by the stand-ins are read
// back into a value tree and inspected with accessors. Nothing here throws;
// a text that does not parse gives an invalid value, and every accessor on
// a missing or mistyped element gives an invalid value or a neutral answer,
// so a test fails on its expectation instead of crashing.
#ifndef DRENNIK_TESTS_SUPPORT_JSON_H
#define DRENNIK_TESTS_SUPPORT_JSON_H

#include <cstddef>
#include <string>
#include <vector>

namespace testutil {

class JsonValue {
  public:
    enum class Type { invalid, null, boolean, number, string, array, object };

    // An invalid value (what a failed parse or a missing element gives).
    JsonValue() = default;

    // Parses a whole text (surrounding white space allowed). On a syntax
    // error, trailing garbage or nesting deeper than 256 levels the result
    // is invalid and error() says where and why.
    static JsonValue parse(const std::string& text);

    Type type() const { return type_; }
    bool valid() const { return type_ != Type::invalid; }
    bool is_null() const { return type_ == Type::null; }
    bool is_bool() const { return type_ == Type::boolean; }
    bool is_number() const { return type_ == Type::number; }
    bool is_string() const { return type_ == Type::string; }
    bool is_array() const { return type_ == Type::array; }
    bool is_object() const { return type_ == Type::object; }

    // The scalar, or a neutral answer for another type: false, NaN (so that
    // a comparison with any number fails), "".
    bool boolean() const { return type_ == Type::boolean && bool_; }
    double num() const;
    const std::string& str() const;

    // Elements of an array or members of an object; 0 for anything else.
    size_t size() const { return items_.size(); }
    // An array element; invalid when out of range or not an array.
    const JsonValue& operator[](size_t index) const;
    const JsonValue& operator[](int index) const;
    // An object member (the last one of that name); invalid when missing or
    // not an object.
    const JsonValue& operator[](const std::string& key) const;
    const JsonValue& operator[](const char* key) const { return (*this)[std::string(key)]; }
    bool has(const std::string& key) const;
    // Member names of an object in text order; empty for anything else.
    const std::vector<std::string>& keys() const { return keys_; }

    // Why a parse failed ("" for a value that parsed).
    const std::string& error() const { return error_; }

    // Compact JSON text of the value, for failure messages ("<invalid>" for
    // an invalid value).
    std::string dump() const;

  private:
    friend class JsonParser;

    Type type_ = Type::invalid;
    bool bool_ = false;
    double num_ = 0;
    std::string str_;
    std::vector<std::string> keys_;  // object member names, parallel to items_
    std::vector<JsonValue> items_;   // array elements or object member values
    std::string error_;
};

// JsonValue::parse(text).
JsonValue parse_json(const std::string& text);

}  // namespace testutil

#endif  // DRENNIK_TESTS_SUPPORT_JSON_H
