#include "common/json.h"

#include "common/utf8.h"

#include <cassert>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace common::json {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Answers what is wrong with a text before any parsing: an unwanted byte-order mark, bytes that
// are not UTF-8, a NUL byte; nothing when the text passes those checks.
std::optional<std::string> encoding_error(std::string_view text) {
    if (text.starts_with(UTF8_BOM))
        return std::string{UNEXPECTED_BYTE_ORDER_MARK};
    if (!common::utf8::is_valid(text))
        return std::string{INVALID_UTF8};
    // nlohmann/json takes a NUL byte for the end of the input and would accept whatever follows it.
    // JSON has no place for a raw NUL (inside a string it must be escaped), so it is a syntax error.
    if (auto const nul = text.find('\0'); nul != std::string_view::npos)
        return std::string{SYNTAX_ERROR} + " at byte " + std::to_string(nul + 1);
    return std::nullopt;
}

std::string missing_field(std::string_view name) {
    return "missing field `" + std::string{name} + "`";
}
std::string duplicate_field(std::string_view name) {
    return "duplicate field `" + std::string{name} + "`";
}
std::string invalid_type(std::string_view found) {
    return "invalid type: " + std::string{found} + ", expected a string";
}
std::string invalid_length(std::size_t found, std::size_t expected) {
    return "invalid length " + std::to_string(found) + ", expected " + std::to_string(expected) + " strings";
}
constexpr std::string_view NOT_A_RECORD_OBJECT = "expected an object";
constexpr std::string_view NOT_A_RECORD = "expected an object or an array";

// Walks the SAX events of one document and keeps only the record's own members. The parser
// itself is iterative, so deep nesting in ignored members cannot exhaust the stack. A record
// fault (wrong type, repeated member, ...) does not stop the walk: the rest of the text is still
// read, so that a text which is not JSON at all is always reported as such.
class RecordReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    RecordReader(std::initializer_list<std::string_view> names, ArrayForm array_form)
        : m_names(names), m_array_form(array_form), m_values(names.size()) {}

    bool null() override { return scalar("null"); }
    bool boolean(bool value) override { return scalar(value ? "boolean `true`" : "boolean `false`"); }
    bool number_integer(number_integer_t value) override { return scalar("integer `" + std::to_string(value) + "`"); }
    bool number_unsigned(number_unsigned_t value) override { return scalar("integer `" + std::to_string(value) + "`"); }
    bool number_float(number_float_t, string_t const& text) override { return scalar("floating point `" + text + "`"); }
    bool binary(binary_t&) override { return scalar("bytes"); }

    bool string(string_t& value) override {
        if (m_depth == 0)
            return fail(top_level_error());
        if (m_depth == 1) {
            if (m_top == Top::Object && m_member)
                m_values[*m_member] = std::move(value);
            else if (m_top == Top::Array)
                return array_element(std::move(value));
        }
        return true;
    }

    bool start_object(std::size_t) override { return open("map", Top::Object); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open("sequence", Top::Array); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (m_depth != 1)
            return true;
        m_member.reset();
        for (std::size_t i = 0; i < m_names.size(); ++i) {
            if (m_names[i] == name) {
                if (m_values[i])
                    return fail(duplicate_field(name));
                m_member = i;
            }
        }
        return true;
    }

    bool parse_error(std::size_t position, std::string const&, nlohmann::detail::exception const&) override {
        m_syntax_error = std::string{SYNTAX_ERROR} + " at byte " + std::to_string(position);
        return false;
    }

    Result<std::vector<std::string>> finish(bool parsed) && {
        if (!parsed)
            return Error{m_syntax_error.empty() ? std::string{SYNTAX_ERROR} : m_syntax_error};
        if (!m_error.empty())
            return Error{m_error};
        if (m_top == Top::Array && m_array_count != m_names.size())
            return Error{invalid_length(m_array_count, m_names.size())};
        std::vector<std::string> values;
        values.reserve(m_values.size());
        for (std::size_t i = 0; i < m_values.size(); ++i) {
            if (!m_values[i])
                return Error{missing_field(m_names[i])};
            values.push_back(std::move(*m_values[i]));
        }
        return values;
    }

private:
    enum class Top { None, Object, Array };

    std::string top_level_error() const {
        return std::string{m_array_form == ArrayForm::Accepted ? NOT_A_RECORD : NOT_A_RECORD_OBJECT};
    }

    // Keeps the first record fault and lets the parser go on checking the syntax.
    bool fail(std::string text) {
        if (m_error.empty())
            m_error = std::move(text);
        return true;
    }

    // A non-string value: wrong where the record expects one of its strings.
    bool scalar(std::string const& found) {
        if (m_depth == 0)
            return fail(top_level_error());
        if (m_depth == 1 && ((m_top == Top::Object && m_member) || m_top == Top::Array))
            return fail(invalid_type(found));
        return true;
    }

    // The depth is counted even for a refused container, since the walk goes on to its end.
    bool open(std::string_view found, Top kind) {
        if (m_depth == 0) {
            if (kind == Top::Array && m_array_form == ArrayForm::Rejected)
                fail(std::string{NOT_A_RECORD_OBJECT});
            m_top = kind;
        } else if (m_depth == 1 && ((m_top == Top::Object && m_member) || m_top == Top::Array)) {
            fail(invalid_type(found));
        }
        ++m_depth;
        return true;
    }

    bool close() {
        assert(m_depth > 0);
        --m_depth;
        return true;
    }

    bool array_element(std::string value) {
        if (m_array_count < m_values.size())
            m_values[m_array_count] = std::move(value);
        ++m_array_count;
        return true;
    }

    std::vector<std::string_view> m_names;
    ArrayForm m_array_form;
    std::vector<std::optional<std::string>> m_values;
    std::optional<std::size_t> m_member;
    std::size_t m_array_count = 0;
    std::size_t m_depth = 0;
    Top m_top = Top::None;
    std::string m_error;
    std::string m_syntax_error;
};

std::string describe(nlohmann::json const& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::object:
        return "map";
    case nlohmann::json::value_t::array:
        return "sequence";
    default:
        return "a value of another kind";
    }
}

} // namespace

void append_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        auto const byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out.push_back(HEX[byte >> 4]);
                out.push_back(HEX[byte & 0xF]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

void ObjectWriter::add_name(std::string_view name) {
    if (m_text.size() > 1)
        m_text.push_back(',');
    append_string(m_text, name);
    m_text.push_back(':');
}

ObjectWriter& ObjectWriter::add(std::string_view name, std::string_view value) {
    add_name(name);
    append_string(m_text, value);
    return *this;
}

ObjectWriter& ObjectWriter::add(std::string_view name, bool value) {
    add_name(name);
    m_text += value ? "true" : "false";
    return *this;
}

ObjectWriter& ObjectWriter::add(std::string_view name, std::uint64_t value) {
    add_name(name);
    char digits[24];
    auto const end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    m_text.append(digits, end);
    return *this;
}

std::string ObjectWriter::finish() {
    m_text.push_back('}');
    // A moved-from string is only "valid but unspecified": start the next object explicitly.
    std::string text = std::exchange(m_text, std::string{"{"});
    return text;
}

Result<std::vector<std::string>>
read_string_record(std::string_view text, std::initializer_list<std::string_view> names, ArrayForm array_form) {
    // nlohmann/json skips a leading byte-order mark on its own; a record must not start with one.
    if (auto error = encoding_error(text))
        return Error{std::move(*error)};
    RecordReader reader{names, array_form};
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true, false);
    } catch (std::exception const&) {
        // Only an allocation failure gets here; the parser reports bad input through the reader.
        return Error{std::string{SYNTAX_ERROR}};
    }
    return std::move(reader).finish(parsed);
}

bool is_valid_json_text(std::string_view text) noexcept {
    if (encoding_error(text))
        return false;
    try {
        return nlohmann::json::accept(text, false);
    } catch (std::exception const&) {
        return false;
    }
}

Result<std::vector<std::string>>
read_string_record(nlohmann::json const& value, std::initializer_list<std::string_view> names, ArrayForm array_form) {
    std::vector<std::string> values;
    values.reserve(names.size());
    if (value.is_object()) {
        for (auto name : names) {
            auto const member = value.find(std::string{name});
            if (member == value.end())
                return Error{missing_field(name)};
            if (!member->is_string())
                return Error{invalid_type(describe(*member))};
            values.push_back(member->get<std::string>());
        }
        return values;
    }
    if (value.is_array() && array_form == ArrayForm::Accepted) {
        if (value.size() != names.size())
            return Error{invalid_length(value.size(), names.size())};
        for (auto const& element : value) {
            if (!element.is_string())
                return Error{invalid_type(describe(element))};
            values.push_back(element.get<std::string>());
        }
        return values;
    }
    return Error{std::string{array_form == ArrayForm::Accepted ? NOT_A_RECORD : NOT_A_RECORD_OBJECT}};
}

} // namespace common::json
