// SPDX-License-Identifier: MIT
#include "report/tape_map.h"

#include <algorithm>
#include <numeric>

namespace tape_map {

namespace {

// The picture's geometry (whole pixels).
constexpr int kMargin = 20;
constexpr int kTitleY = 24;
constexpr int kRowTop = 48;
constexpr int kRowHeight = 56;
constexpr int kTapemarkRoom = 7;      // a tapemark's bar and the space beside it
constexpr int kTapemarkBar = 3;
constexpr int kTapemarkOverhang = 6;  // above and below the row
// A longer run is cut to this many bars. Behind a file, svg_element then writes the full count
// above the last bar drawn.
constexpr unsigned kTapemarksDrawn = 4;
constexpr int kSizeChangeWidth = 2;
constexpr int kSizeChangeHeight = 12;
constexpr int kNumberTop = kRowTop + kRowHeight + kTapemarkOverhang + 14;  // the files' numbers' baseline
constexpr int kCaptionTop = kNumberTop + 12;
constexpr int kLegendSwatch = 14;
constexpr int kLegendGap = 28;        // between one entry's text and the next swatch
// The legend and the summary line below it, from `top`.
constexpr int kSummaryBelowLegend = 40;
constexpr int kBottomRoom = kSummaryBelowLegend + 16;

using wide = unsigned __int128;

// Used for the replacement character: U+FFFD takes the three-byte branch and comes out as EF BF
// BD.
void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The UTF-8 sequence at text[i]: its code point and length, or length 0
// when the bytes there are no well-formed, shortest-form sequence.
std::size_t decode(std::string_view text, std::size_t i, std::uint32_t& cp) {
    const auto byte = [&](std::size_t k) { return std::uint8_t(text[k]); };
    const std::uint8_t c = byte(i);
    std::size_t n = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // the second byte's range
    // C0 and C1 are left out because they could only spell code points below 0x80 in two bytes. 80
    // to BF are continuation bytes and cannot start a sequence.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, cp = c & 0x0F;
        // After E0 a second byte below A0 would spell a code point under U+0800, which fits in two
        // bytes. The 0x90 limit after F0 does the same for those under U+10000.
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, cp = c & 0x07;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;  // at most U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before the loop could read past it. The
    // caller must pass i below text.size(), or the subtraction wraps.
    if (text.size() - i < n) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const std::uint8_t b = byte(i + k);
        if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
        // Each continuation byte adds six bits: E2 80 A6 goes 0x02, 0x80, 0x2026. After a failure
        // cp may be half built, so callers must look at the length first.
        cp = cp << 6 | (b & 0x3F);
    }
    return n;
}

// Characters a page should not carry, though they are UTF-8: controls
// (tab and line ends aside), DEL and the C1 controls, and noncharacters.
bool unwelcome(std::uint32_t cp) {
    if (cp < 0x20) return cp != '\t' && cp != '\n' && cp != '\r';
    if (cp >= 0x7F && cp <= 0x9F) return true;
    if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
    // Matches the last two code points of every plane, U+FFFE and U+FFFF as well as U+1FFFE and
    // U+1FFFF.
    return (cp & 0xFFFE) == 0xFFFE;
}

std::string px(int v) { return std::to_string(v); }

// `extra` goes into the tag as it stands, so it must bring its own leading space and be valid
// attribute text already.
std::string rect(const box& b, const char* fill, const std::string& extra = "") {
    return "<rect x=\"" + px(b.x) + "\" y=\"" + px(b.y) + "\" width=\"" + px(b.w) + "\" height=\"" + px(b.h) +
           "\" fill=\"" + fill + "\"" + extra + "/>";
}

std::string counted(std::uint64_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// The tapemark bars from x, as many as are drawn of `count`.
std::vector<box> tapemark_bars(int& x, std::uint64_t count) {
    std::vector<box> bars;
    const std::uint64_t drawn = std::min<std::uint64_t>(count, kTapemarksDrawn);
    for (std::uint64_t k = 0; k < drawn; ++k) {
        // The bar is centred in its room: (7 - 3) / 2 leaves 2 pixels on its left.
        bars.push_back({x + (kTapemarkRoom - kTapemarkBar) / 2, kRowTop - kTapemarkOverhang, kTapemarkBar,
                        kRowHeight + 2 * kTapemarkOverhang});
        // x is the caller's own position, so whatever lay_out places next starts behind these
        // bars.
        x += kTapemarkRoom;
    }
    return bars;
}

// Must use the same cap and the same step as tapemark_bars, since lay_out takes this room off the
// row before it places the bars.
int tapemark_room(std::uint64_t count) {
    return int(std::min<std::uint64_t>(count, kTapemarksDrawn)) * kTapemarkRoom;
}

std::vector<box> marks_in(const box& body, const std::vector<mark>& marks, std::uint64_t bytes, int w, int y,
                          int h) {
    std::vector<box> out;
    // The width given to mark_offset is also the width drawn, which keeps the right edge of the
    // last mark inside the body.
    for (const mark& m : marks) out.push_back({body.x + mark_offset(m.at, bytes, body.w, w), y, w, h});
    return out;
}

// The caption under a segment: what the file is and its labels, cut to
// kLongestCaption characters (the page's table has them all).
constexpr std::size_t kLongestCaption = 48;

std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    // Counts the bytes that are not UTF-8 continuation bytes, so a character of several bytes
    // counts once.
    for (const char c : text) n += (std::uint8_t(c) & 0xC0) != 0x80;
    return n;
}

std::string caption(const file& f) {
    std::string text = f.kind.empty() ? std::string() : f.kind;
    for (const std::string& name : f.label_names) text += (text.empty() ? "" : " ") + name;
    if (characters(text) <= kLongestCaption) return text;
    // Keeps 47 characters, so that the ellipsis makes 48. Each step takes one byte and then the
    // continuation bytes behind it, so the cut never falls inside a character. The text is still
    // unescaped here, so no reference such as &amp; can be split either.
    std::size_t cut = 0;
    for (std::size_t n = 0; n < kLongestCaption - 1; ++n)
        do ++cut; while (cut < text.size() && (std::uint8_t(text[cut]) & 0xC0) == 0x80);
    return text.substr(0, cut) + "\xE2\x80\xA6";  // an ellipsis
}

// How far a slanted caption reaches right of and below where it starts: an
// estimate by its characters (12 px sans-serif, 40 degrees), to keep it
// inside the picture.
constexpr int kCharacterWidth = 7;
// 77/100 and 64/100 stand for the cosine and sine of 40 degrees. A full caption of 48 characters
// is taken as 336 pixels long, reaching 258 to the right and 215 + 12 = 227 down.
int caption_reach_right(const std::string& text) { return int(characters(text)) * kCharacterWidth * 77 / 100; }
int caption_reach_down(const std::string& text) { return int(characters(text)) * kCharacterWidth * 64 / 100 + 12; }

int caption_x(const box& body) { return body.x + std::min(body.w / 2, 10); }

// Returns plain text that may hold label names as read, so the caller has to escape it. Counts
// that are zero are left out.
std::string file_title(const file& f) {
    std::string t = "File " + std::to_string(f.number) + ": " + counted(f.records, "record") + ", " +
                    size_text(f.bytes) + " (" + std::to_string(f.bytes) + " bytes)";
    if (f.smallest == f.largest) t += ", blocks of " + std::to_string(f.largest);
    else t += ", blocks of " + std::to_string(f.smallest) + " to " + std::to_string(f.largest);
    if (f.error_records != 0) t += ", " + counted(f.error_records, "error record");
    if (f.recovered_count != 0) t += ", " + counted(f.recovered_count, "recovered block");
    if (f.size_change_count != 0) t += ", " + counted(f.size_change_count, "block-size change");
    if (f.tapemarks_after != 0) t += "; " + counted(f.tapemarks_after, "tapemark") + " behind it";
    const std::string what = caption(f);
    if (!what.empty()) t += "; " + what;
    return t;
}

// One entry of the legend at x; returns where the next one starts.
int legend_entry(std::string& svg, int x, int y, const char* fill, int swatch_w, const char* text) {
    // A swatch narrower than 14 pixels is centred in that space, so the texts behind all swatches
    // line up alike: a tapemark's 3 pixels start 5 in.
    svg += rect({x + (kLegendSwatch - swatch_w) / 2, y, swatch_w, kLegendSwatch}, fill);
    svg += "<text x=\"" + px(x + kLegendSwatch + 6) + "\" y=\"" + px(y + 12) + "\">" + text + "</text>";
    // The text's width is an estimate of about 6 pixels a character: "tapemark" counts 47, so the
    // next entry starts 20 + 47 + 28 = 95 further on.
    return x + kLegendSwatch + 6 + int(characters(text)) * kCharacterWidth * 85 / 100 + kLegendGap;
}

}  // namespace

std::vector<int> segment_widths(const std::vector<std::uint64_t>& bytes, int room, int minimum) {
    const std::size_t n = bytes.size();
    if (n == 0) return {};
    // Past this check the room is larger than all the minimums together. The loop relies on that:
    // free_room cannot wrap below zero, and when there are bytes to share at least one segment
    // stays unfixed.
    if (std::uint64_t(n) * std::uint64_t(minimum) >= std::uint64_t(std::max(room, 0)))
        return std::vector<int>(n, minimum);
    // A segment whose share falls below the minimum gets the minimum; the
    // others share what is left, until no more falls below it.
    std::vector<bool> fixed(n, false);
    std::uint64_t free_room = std::uint64_t(room), free_bytes = 0;
    // Fixing one segment shrinks the others' shares, so the test is repeated with new totals. With
    // 60, 30 and 10 bytes in 100 pixels, minimum 28, the first pass fixes the third; 72 pixels for
    // 90 bytes then give the second only 24, so it is fixed too; the first takes the remaining 44.
    // Every pass but the last fixes at least one, which ends the loop.
    for (;;) {
        std::size_t fixed_count = 0;
        free_bytes = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (fixed[i]) ++fixed_count;
            else free_bytes += bytes[i];
        }
        free_room = std::uint64_t(room) - fixed_count * std::uint64_t(minimum);
        bool more = false;
        for (std::size_t i = 0; i < n; ++i)
            if (!fixed[i] && (free_bytes == 0 || wide(bytes[i]) * free_room / free_bytes < wide(minimum)))
                fixed[i] = more = true;
        if (!more) break;
    }
    std::vector<int> widths(n, minimum);
    // Reached when every segment holds zero bytes. The first pixels left over go to the first
    // segments: 100 pixels for three give 34, 33 and 33.
    if (free_bytes == 0) {
        // Nothing left to share by bytes: the room is shared alike.
        for (std::size_t i = 0; i < n; ++i) widths[i] = room / int(n) + (i < std::size_t(room % int(n)) ? 1 : 0);
        return widths;
    }
    std::vector<std::uint64_t> remainder(n, 0);
    std::uint64_t given = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (fixed[i]) continue;
        // The product of two 64-bit values may need up to 128 bits, hence `wide`. The quotient is
        // at most free_room and fits an int again.
        const wide share = wide(bytes[i]) * free_room;
        widths[i] = int(share / free_bytes);
        remainder[i] = std::uint64_t(share % free_bytes);
        given += std::uint64_t(widths[i]);
    }
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < n; ++i)
        if (!fixed[i]) order.push_back(i);
    // The sort has to be stable, so that equal remainders keep tape order and the same tape gives
    // the same picture.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return remainder[a] > remainder[b]; });
    // Rounding down loses less than a pixel per segment, so fewer pixels are left than `order` has
    // entries. Three equal segments in 100 pixels get 33 each, and the first takes the last one.
    for (std::size_t k = 0; given < free_room; ++k, ++given) ++widths[order[k % order.size()]];
    return widths;
}

// A position beyond the end counts as the end. In 100 pixels a 3-pixel mark halfway starts at 50,
// and one at the very end at 97 instead of 100. A segment without bytes puts its marks at its left
// edge.
int mark_offset(std::uint64_t at, std::uint64_t bytes, int width, int mark_width) {
    const int last = std::max(0, width - mark_width);
    if (bytes == 0) return 0;
    const wide x = wide(std::min(at, bytes)) * wide(std::max(width, 0)) / bytes;
    return x > wide(last) ? last : int(x);
}

layout lay_out(const tape& t) {
    layout l;
    int tapemarks_room = tapemark_room(t.leading_tapemarks);
    std::vector<std::uint64_t> bytes;
    for (const file& f : t.files) {
        bytes.push_back(f.bytes);
        tapemarks_room += tapemark_room(f.tapemarks_after);
    }
    // May be small or even negative when there are many tapemarks; the next line then takes over.
    // Forty files with one tapemark each leave 960 - 40 - 280 = 640 pixels but need 40 * 28 =
    // 1120, and the picture grows to 1440.
    const int fitting = kMapWidth - 2 * kMargin - tapemarks_room;
    const int room = std::max(fitting, int(t.files.size()) * kMinimumSegment);
    const std::vector<int> widths = segment_widths(bytes, room, kMinimumSegment);
    // x runs along the row in tape order: the leading tapemarks, then each body followed by its
    // own tapemarks. Changing the order of these steps would move everything behind them.
    int x = kMargin;
    l.leading_tapemarks = tapemark_bars(x, t.leading_tapemarks);
    for (std::size_t i = 0; i < t.files.size(); ++i) {
        const file& f = t.files[i];
        layout::segment s;
        s.body = {x, kRowTop, widths[i], kRowHeight};
        s.size_changes = marks_in(s.body, f.size_changes, f.bytes, kSizeChangeWidth, kRowTop, kSizeChangeHeight);
        s.recovered = marks_in(s.body, f.recovered, f.bytes, kMarkWidth, kRowTop, kRowHeight);
        s.errors = marks_in(s.body, f.errors, f.bytes, kMarkWidth, kRowTop, kRowHeight);
        x += widths[i];
        s.tapemarks = tapemark_bars(x, f.tapemarks_after);
        l.segments.push_back(std::move(s));
    }
    // The captions need a second pass once the bodies have their places. A long one near the right
    // end can widen the picture, and the deepest one pushes the legend down.
    int right = x + kMargin, down = 0;
    for (std::size_t i = 0; i < t.files.size(); ++i) {
        const std::string text = caption(t.files[i]);
        if (text.empty()) continue;
        right = std::max(right, caption_x(l.segments[i].body) + caption_reach_right(text) + kMargin);
        down = std::max(down, caption_reach_down(text));
    }
    l.width = std::max(kMapWidth, right);
    l.legend_top = kCaptionTop + std::max(down, 12);
    l.height = l.legend_top + kBottomRoom;
    return l;
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        // The `continue` in each case goes on with the loop over the text, so the decoding below
        // sees none of these five characters.
        switch (c) {
        case '&': out += "&amp;"; ++i; continue;
        case '<': out += "&lt;"; ++i; continue;
        case '>': out += "&gt;"; ++i; continue;
        case '"': out += "&quot;"; ++i; continue;
        case '\'': out += "&#39;"; ++i; continue;
        default: break;
        }
        std::uint32_t cp = std::uint8_t(c);
        const std::size_t n = cp < 0x80 ? 1 : decode(text, i, cp);
        if (n == 0 || unwelcome(cp)) {
            append_code_point(out, 0xFFFD);
            // After a malformed byte only that byte is skipped, so a good character right behind
            // it is kept. A cut-off E2 80 thus gives two U+FFFD, while a well-formed but unwelcome
            // character gives one.
            i += n == 0 ? 1 : n;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::string size_text(std::uint64_t bytes) {
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
    if (bytes < 1000) return std::to_string(bytes) + " B";
    // Rounded half up in integers: the same text on every machine.
    std::size_t u = 0;
    std::uint64_t scale = 1;
    while (u + 1 < std::size(units) && bytes / scale >= 1000) scale *= 1000, ++u;
    for (;;) {
        // Tenths decide first whether a decimal is shown: 1,500,000 gives 15 and "1.5 MB", while
        // 9,960 rounds to 100 tenths and becomes "10 kB". The product with 10 could overflow 64
        // bits.
        const std::uint64_t tenths = std::uint64_t((wide(bytes) * 10 + scale / 2) / scale);
        if (tenths < 100) return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[u];
        const std::uint64_t whole = std::uint64_t((wide(bytes) + scale / 2) / scale);
        if (whole < 1000 || u + 1 == std::size(units)) return std::to_string(whole) + " " + units[u];
        // Rounding can reach 1000 of a unit, and then the next unit is tried: 999,600 would be
        // "1000 kB" and becomes "1.0 MB".
        scale *= 1000, ++u;
    }
}

std::string svg_element(const tape& t) {
    // All places come from lay_out, whose segments have the same indexes as t.files; here they are
    // only turned into text.
    const layout l = lay_out(t);
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + px(l.width) + "\" height=\"" +
                      px(l.height) + "\" viewBox=\"0 0 " + px(l.width) + " " + px(l.height) +
                      "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    const std::string name = escape(t.name);
    svg += "<title>Tape map of " + name + "</title>\n";
    svg += rect({0, 0, l.width, l.height}, "#ffffff") + "\n";
    svg += "<text x=\"" + px(kMargin) + "\" y=\"" + px(kTitleY) + "\" font-size=\"16\" font-weight=\"bold\">" +
           name + "</text>\n";
    for (const box& b : l.leading_tapemarks) svg += rect(b, colour::tapemark, " class=\"tapemark\"") + "\n";
    for (std::size_t i = 0; i < t.files.size(); ++i) {
        const file& f = t.files[i];
        const layout::segment& s = l.segments[i];
        svg += "<g class=\"file\" id=\"file" + std::to_string(f.number) + "\">\n<title>" + escape(file_title(f)) +
               "</title>\n";
        svg += rect(s.body, colour::data, " stroke=\"#4a6f8a\" stroke-width=\"1\"") + "\n";
        // SVG paints later shapes over earlier ones, so an error covers a recovered block at the
        // same place, and the short size-change ticks stay visible on top of both.
        for (const box& b : s.recovered) svg += rect(b, colour::recovered, " class=\"recovered\"") + "\n";
        for (const box& b : s.errors) svg += rect(b, colour::error, " class=\"error\"") + "\n";
        for (const box& b : s.size_changes) svg += rect(b, colour::size_change, " class=\"size-change\"") + "\n";
        if (s.body.w >= 16)
            svg += "<text x=\"" + px(s.body.x + s.body.w / 2) + "\" y=\"" + px(kNumberTop) +
                   "\" text-anchor=\"middle\">" + std::to_string(f.number) + "</text>\n";
        const std::string what = caption(f);
        if (!what.empty()) {
            // The caption is turned about its own starting point, so it slants down to the right
            // from there, as the reach estimates in lay_out assume.
            const int cx = caption_x(s.body);
            svg += "<text class=\"caption\" x=\"" + px(cx) + "\" y=\"" + px(kCaptionTop) + "\" transform=\"rotate(40 " +
                   px(cx) + " " + px(kCaptionTop) + ")\">" + escape(what) + "</text>\n";
        }
        for (const box& b : s.tapemarks) svg += rect(b, colour::tapemark, " class=\"tapemark\"") + "\n";
        if (f.tapemarks_after > kTapemarksDrawn)
            svg += "<text x=\"" + px(s.tapemarks.back().x) + "\" y=\"" + px(kRowTop - kTapemarkOverhang - 3) +
                   "\" text-anchor=\"middle\">" + std::to_string(f.tapemarks_after) + "</text>\n";
        svg += "</g>\n";
    }
    int x = kMargin;
    const int y = l.legend_top;
    x = legend_entry(svg, x, y, colour::data, kLegendSwatch, "tape file (width by bytes)");
    x = legend_entry(svg, x, y, colour::tapemark, kTapemarkBar, "tapemark");
    // The swatches of the marks are drawn a few pixels wider than the marks on the map, to make
    // their colours easier to see.
    x = legend_entry(svg, x, y, colour::error, kMarkWidth + 3, "error record");
    x = legend_entry(svg, x, y, colour::recovered, kMarkWidth + 3, "recovered block");
    legend_entry(svg, x, y, colour::size_change, kSizeChangeWidth + 2, "block-size change");
    svg += "\n";
    std::string summary = counted(t.files.size(), "tape file") + " with records, " + counted(t.records, "record") +
                          ", " + size_text(t.bytes) + ", " + counted(t.tapemarks, "tapemark");
    if (t.error_records != 0) summary += ", " + counted(t.error_records, "error record");
    summary += t.state.empty() ? std::string("; the image ends with its end-of-medium word") : "; " + t.state;
    // The whole summary is escaped because t.state is free text from the caller.
    svg += "<text x=\"" + px(kMargin) + "\" y=\"" + px(y + kSummaryBelowLegend) + "\">" + escape(summary) +
           "</text>\n";
    svg += "</svg>\n";
    return svg;
}

// The declaration has to be the very first thing in an XML document, so nothing may be put in
// front of it.
std::string svg_document(const tape& t) { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + svg_element(t); }

}  // namespace tape_map
