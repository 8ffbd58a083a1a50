// A small JSON reader for the probes' input files: objects, arrays, numbers
// (integers, also negative; fractions are cut), strings without escapes
// beyond \" and \\, true, false and null. Enough for hand-written fixtures.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nx::probe {

// One value of any kind; kind tells which of the other fields counts. Booleans use number as 1 or
// 0, and a default object is null.
struct Json {
    enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
    int64_t number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    // Returns null for a missing name, and also for a value that is not an object, since its map
    // is empty. The pointer refers into this object and must not outlive it.
    const Json* find(const std::string& name) const {
        auto it = members.find(name);
        return it == members.end() ? nullptr : &it->second;
    }
    // A member's number, or the fallback when it is absent or not a number.
    int64_t get(const std::string& name, int64_t fallback = 0) const {
        const Json* m = find(name);
        // Booleans pass because their number is 1 or 0. A string of digits is not converted and
        // gives the fallback.
        return m && (m->kind == Kind::number || m->kind == Kind::boolean) ? m->number : fallback;
    }
};

class JsonReader {
public:
    // Keeps a reference, not a copy, so the text must outlive the reader. The position is not
    // reset between reads, so use one reader for each text.
    explicit JsonReader(const std::string& text) : s_(text) {}
    // False with `error` set when the text is not one JSON value.
    bool read(Json& out, std::string& error) {
        if (!value(out, 0)) {
            // Only the depth limit sets its own message; other failures share the general one. The
            // byte is where parsing stopped.
            error = error_.empty() ? "malformed JSON" : error_;
            error += " at byte " + std::to_string(at_);
            return false;
        }
        space();
        if (at_ != s_.size()) {
            error = "text after the JSON value at byte " + std::to_string(at_);
            return false;
        }
        return true;
    }

private:
    void space() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t'))
            ++at_;
    }
    // Moves on only after a full match, so value() can try the next form at the same place. In
    // "truex" the word matches, and the caller then rejects the leftover x.
    bool literal(const char* word) {
        const std::string w(word);
        if (s_.compare(at_, w.size(), w) != 0) return false;
        at_ += w.size();
        return true;
    }
    // Appends to out, which should start empty. The caller must make sure that a character is left
    // before the call.
    bool string(std::string& out) {
        if (s_[at_] != '"') return false;
        ++at_;
        while (at_ < s_.size() && s_[at_] != '"') {
            // Skips the backslash and takes the next character as it is, so an escaped quote does
            // not end the string. Other escapes are not translated: \n gives the letter n.
            if (s_[at_] == '\\' && at_ + 1 < s_.size()) ++at_;
            out += s_[at_++];
        }
        if (at_ >= s_.size()) return false;
        ++at_;
        return true;
    }
    bool value(Json& out, int depth) {
        // The outermost value has depth 0, so depth 32 is the last one accepted. The limit keeps
        // deeply nested input from exhausting the stack.
        if (depth > 32) {
            error_ = "nested too deep";
            return false;
        }
        space();
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        if (c == '{') {
            out.kind = Json::Kind::object;
            ++at_;
            space();
            // An empty object needs its own exit, because the loop demands a name. For the same
            // reason a comma before the closing brace is an error.
            if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
            for (;;) {
                space();
                std::string name;
                if (at_ >= s_.size() || !string(name)) return false;
                space();
                if (at_ >= s_.size() || s_[at_++] != ':') return false;
                if (!value(out.members[name], depth + 1)) return false;
                space();
                if (at_ >= s_.size()) return false;
                if (s_[at_] == ',') {
                    ++at_;
                    continue;
                }
                return s_[at_++] == '}';
            }
        }
        if (c == '[') {
            out.kind = Json::Kind::array;
            ++at_;
            space();
            if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
            for (;;) {
                // The element is added first and parsed in place. The reference stays good,
                // because nested values grow their own lists and not this one.
                out.items.emplace_back();
                if (!value(out.items.back(), depth + 1)) return false;
                space();
                if (at_ >= s_.size()) return false;
                if (s_[at_] == ',') {
                    ++at_;
                    continue;
                }
                return s_[at_++] == ']';
            }
        }
        if (c == '"') {
            out.kind = Json::Kind::string;
            return string(out.text);
        }
        if (literal("true")) return out.kind = Json::Kind::boolean, out.number = 1, true;
        if (literal("false")) return out.kind = Json::Kind::boolean, out.number = 0, true;
        if (literal("null")) return true;
        const char* start = s_.c_str() + at_;
        char* end = nullptr;
        const double d = std::strtod(start, &end);
        // No characters used means that this is no JSON value, for example a stray bracket after a
        // comma.
        if (end == start) return false;
        out.kind = Json::Kind::number;
        // The cast cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. This result stands for
        // numbers with a point or exponent, such as 1e3; plain integers are parsed again from
        // their digits, with the sign applied afterwards.
        out.number = static_cast<int64_t>(d);
        // Integers beyond a double's precision (handles) keep every digit.
        if (std::string(start, static_cast<size_t>(end - start)).find_first_of(".eE") ==
            std::string::npos)
            out.number = static_cast<int64_t>(
                             std::strtoull(start[0] == '-' ? start + 1 : start, nullptr, 10)) *
                         (start[0] == '-' ? -1 : 1);
        at_ += static_cast<size_t>(end - start);
        return true;
    }

    const std::string& s_;
    size_t at_ = 0;
    std::string error_;
};

} // namespace nx::probe
