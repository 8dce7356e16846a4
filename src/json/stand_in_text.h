#pragma once
// The text the underlying parser is given. It keeps every token it reads twice while reading it
// and quotes a failing token whole in its error, so a long string, number or run of blanks
// would cost several times its size; such a token is read as a short stand-in instead, and its
// value is taken from the text directly.

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {
class Value;
}

namespace json::detail {

// Strings, reals and runs of blanks longer than this are stood in for.
inline constexpr std::size_t long_token_bytes = 4096;
// A double overflows beyond 309 digits, and the underlying parser refuses such a number even
// when it is an integer; integer literals this long are stood in for too.
inline constexpr std::size_t long_integer_digits = 300;

struct LongString {
    std::size_t ordinal;  // among all strings of the text, member names included
    std::size_t begin;    // the opening quote
    std::size_t decoded_size;
};

struct LongNumber {
    std::size_t ordinal;  // among all numbers of the text
    std::string_view literal;
    bool integer;
    double real;          // when not an integer
};

// A stretch of the text as the parser reads it: the text itself, or the stand-in for a long token.
struct Piece {
    std::string_view shown;
    std::size_t begin;  // where it stands in the text
    std::size_t end;
};

class StandInText {
public:
    // The text must outlive this. Tokens longer than `long_token` are stood in for.
    explicit StandInText(std::string_view text, std::size_t long_token = long_token_bytes);

    bool unchanged() const { return long_strings.empty() && long_numbers.empty() && pieces.size() <= 1 && !failure; }
    const std::vector<LongString>& strings() const { return long_strings; }
    const std::vector<LongNumber>& numbers() const { return long_numbers; }

    // The characters of a string literal stood in for.
    std::string decode(const LongString& string) const;

    // Whether a parser that read this many characters reached the first long token that is not
    // valid, where the text given to it ends.
    bool reached_failure(std::size_t chars_read) const { return failure && chars_read > shown_size; }
    // Why that token is not valid, where it is, and how it begins.
    const std::optional<std::string>& failure_message() const { return failure; }

    // "line L, column C" in the text of the parser's position after reading this many characters.
    std::string location(std::size_t chars_read) const;

    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = const char&;

        Iterator() = default;
        const char& operator*() const { return (*pieces)[piece].shown[offset]; }
        Iterator& operator++() {
            if (++offset == (*pieces)[piece].shown.size()) {
                ++piece;
                offset = 0;
            }
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iterator& other) const { return piece == other.piece && offset == other.offset; }

    private:
        friend class StandInText;
        Iterator(const std::vector<Piece>* pieces, std::size_t piece) : pieces(pieces), piece(piece) {}
        const std::vector<Piece>* pieces = nullptr;
        std::size_t piece = 0;
        std::size_t offset = 0;
    };
    Iterator begin() const { return Iterator(&pieces, 0); }
    Iterator end() const { return Iterator(&pieces, pieces.size()); }

private:
    void scan();
    void stand_in(std::size_t begin, std::size_t end, std::string_view shown);
    void fail(std::size_t begin, std::size_t offending, const std::string& error);
    void add_text_up_to(std::size_t end);

    std::string_view text;
    const std::size_t long_token;
    std::vector<Piece> pieces;  // none empty
    std::size_t shown_size = 0;
    std::size_t taken = 0;      // the text up to here is in pieces
    std::vector<LongString> long_strings;
    std::vector<LongNumber> long_numbers;
    std::optional<std::string> failure;
};

// json::parse with another length for long tokens: the same texts must give the same values
// whatever it is.
Value parse(std::string_view text, std::size_t long_token);

}  // namespace json::detail
