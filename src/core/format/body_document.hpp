#pragma once
// One body on its way through the proxy (a request or a buffered answer): parsed once when it
// arrives, read and changed by each step in turn, and written once just before it leaves.
//
// The steps used to hand text to each other (each one parsing what the one before wrote), and
// what leaves must stay exactly what that gave. So a step that changes the body says
// which write it stands for (`rewritten`), and the document then reads the way that text would
// read back: keys in byte order after a sorted write, whole doubles as the integers they print
// as, and nothing at all when the text would nest deeper than the parser takes. A body no step
// rewrote leaves as the bytes that arrived.
//
// The parsed values live in one memory resource that goes away with the document.
#include "core/format/json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace corvane {

class BodyDocument {
public:
    // Parses the body; readable() tells whether it holds a JSON object or array.
    explicit BodyDocument(std::string body);
    // The same over text the caller keeps alive as long as the document; it is copied only
    // when the document gives it back unchanged.
    static BodyDocument borrowing(std::string_view body);
    // A value that a step built (kept in its own memory), standing for its write with `options`.
    static BodyDocument written(boost::json::value value, const json::WriteOptions& options = {});

    BodyDocument(BodyDocument&&) noexcept = default;
    // Values keep the memory they were made in, so a document is moved, never assigned.
    BodyDocument& operator=(BodyDocument&&) = delete;

    // An object or an array that a reader of the current text would see.
    bool readable();
    bool isObject() { return readable() && value_.is_object(); }
    // Read access; only on a readable document.
    const boost::json::value& view();
    // The same for look-ups by name only: after a sorted rewrite, objects may still be in their
    // old order (the write sorts them; a reader that walks members takes view()).
    const boost::json::value& viewByName();
    const boost::json::object& viewObject() { return view().get_object(); }
    // Write access for a step that then calls rewritten(); only on a readable document.
    boost::json::value& value();
    boost::json::object& object() { return value().get_object(); }

    // The step changed the document and stands for a write with these options.
    void rewritten(const json::WriteOptions& options = {});
    // The same, with the text that write gave (a step that compared bytes already wrote it).
    void rewritten(const json::WriteOptions& options, std::string text);
    bool isRewritten() const { return rewritten_; }
    // The write of the document with `options`, or none when it equals the current text. After
    // a rewrite that is known without writing (same formatting, keys in byte order).
    std::optional<std::string> writeIfChanged(const json::WriteOptions& options);

    // The bytes to send: the body as it arrived when no step rewrote it, else one write.
    std::string take() &&;
    // The same without giving them up (the write is kept for take()).
    const std::string& text();

private:
    struct Built {};
    BodyDocument(Built, boost::json::value value);
    // Brings the value to what the last rewrite's text reads back as, but for the order of keys.
    void settle();
    // Puts keys in the order the last rewrite's text has.
    void ordered();

    boost::json::storage_ptr storage_;
    std::string original_;
    std::optional<std::string_view> borrowed_;  // the body when it is not owned
    boost::json::value value_;
    bool readable_ = false;
    bool rewritten_ = false;
    bool settled_ = true;
    bool sortPending_ = false;
    bool negativeZeros_ = false;  // -0.0 somewhere, read back as 0 only once written again
    json::WriteOptions options_{};
    std::optional<std::string> text_;  // the write of the current value, once made
};

}  // namespace corvane
