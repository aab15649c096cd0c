// SPDX-License-Identifier: MIT
#include "report/tape_report.h"

namespace tape_report {

namespace {

using tape_map::escape;

// Plain, readable on a screen and on paper; the map scales to the page
// when printed, and tables repeat their heads on every page.
const char kStyle[] =
    "body{font-family:sans-serif;color:#111;margin:2em auto;max-width:75em;padding:0 1em;line-height:1.35}\n"
    "h1{font-size:1.5em;margin-bottom:.2em}\n"
    "h2{font-size:1.15em;border-bottom:1px solid #888;margin-top:1.6em}\n"
    "table{border-collapse:collapse;margin:.4em 0}\n"
    "th,td{border:1px solid #bbb;padding:.2em .5em;text-align:left;vertical-align:top}\n"
    "th{background:#eee}\n"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}\n"
    "table.facts th{width:14em;font-weight:normal}\n"
    ".hash{font-family:monospace;font-size:.85em;word-break:break-all}\n"
    ".verdict{font-weight:bold;padding:.3em .6em;display:inline-block;border:2px solid}\n"
    ".verdict.ok{color:#14561b;border-color:#14561b}\n"
    ".verdict.bad{color:#8b1111;border-color:#8b1111}\n"
    ".map{overflow-x:auto}\n"
    ".map svg{display:block}\n"
    "tr.loss td{background:#fbe3e3}\n"
    "footer{margin-top:2em;color:#555;font-size:.85em}\n"
    "@page{margin:12mm}\n"
    "@media print{\n"
    "body{margin:0;max-width:none;padding:0;font-size:9pt}\n"
    ".map{overflow:visible}\n"
    ".map svg{max-width:100%;height:auto}\n"
    "h2{break-after:avoid}\n"
    "tr,.map{break-inside:avoid}\n"
    "thead{display:table-header-group}\n"
    "th{background:none}\n"
    "tr.loss td{background:none;font-weight:bold}\n"
    "}\n";

// Takes raw text and escapes it here, so a caller must not escape first. The class name goes into
// the attribute as it is and is therefore a literal; null leaves the attribute out.
std::string cell(const std::string& text, const char* cls = nullptr) {
    return std::string(cls ? "<td class=\"" + std::string(cls) + "\">" : "<td>") + escape(text) + "</td>";
}

// The 64-bit parameter also takes the narrower counts without loss. Class n right-aligns the
// digits at equal width, so columns of figures line up.
std::string number(std::uint64_t n) { return cell(std::to_string(n), "n"); }

// A section of named values; nothing when there are none.
std::string facts(const char* heading, const std::vector<row>& rows, const char* cls = nullptr) {
    // An empty group leaves no heading behind, which lets html_page call this for each group
    // without testing whether a record was read.
    if (rows.empty()) return "";
    // The heading is inserted unescaped, unlike the names and values below it, so it has to be a
    // literal free of markup characters.
    std::string html = "<section>\n<h2>" + std::string(heading) + "</h2>\n<table class=\"facts\">\n<tbody>\n";
    for (const row& r : rows)
        html += "<tr><th scope=\"row\">" + escape(r.name) + "</th>" + cell(r.value, cls) + "</tr>\n";
    return html + "</tbody>\n</table>\n</section>\n";
}

std::string files_table(const tape_map::tape& t) {
    std::string html = "<section>\n<h2>Tape files</h2>\n";
    // This path closes the section itself, as no table has been opened yet. The line of totals is
    // skipped too, tapemarks included.
    if (t.files.empty()) return html + "<p>The image holds no records.</p>\n</section>\n";
    // Twelve heads, matched only by position to the twelve cells built in the loop: a column added
    // or moved here must change there as well.
    html += "<table>\n<thead><tr><th>File</th><th>First item</th><th>Records</th><th>Bytes</th>"
            "<th>Block sizes</th><th>Size changes</th><th>Error records</th><th>Recovered</th>"
            "<th>Tapemarks behind</th><th>Kind</th><th>Labels</th><th>SHA-256</th></tr></thead>\n<tbody>\n";
    for (const tape_map::file& f : t.files) {
        std::string labels;
        // The space goes before a name once something has been collected, so "VOL1" and "HDR1"
        // give "VOL1 HDR1" with no blank at either end.
        for (const std::string& name : f.label_names) labels += (labels.empty() ? "" : " ") + name;
        // Error records alone mark the row as a loss; a file with only recovered blocks stays
        // plain. An empty kind is spelled out as "unknown", while missing labels or a missing hash
        // leave an empty cell.
        html += std::string(f.error_records != 0 ? "<tr class=\"loss\">" : "<tr>") + number(f.number) +
                number(f.first_item) + number(f.records) + number(f.bytes) + cell(block_sizes_text(f), "n") +
                number(f.size_change_count) + number(f.error_records) + number(f.recovered_count) +
                number(f.tapemarks_after) + cell(f.kind.empty() ? "unknown" : f.kind) + cell(labels) +
                cell(f.sha256, "hash") + "</tr>\n";
    }
    html += "</tbody>\n</table>\n";
    html += "<p>" + escape(std::to_string(t.files.size()) + " tape file(s) with records, " +
                           std::to_string(t.records) + " record(s), " + std::to_string(t.bytes) + " bytes, " +
                           std::to_string(t.tapemarks) + " tapemark(s)") +
            (t.leading_tapemarks != 0 ? escape(", " + std::to_string(t.leading_tapemarks) +
                                               " before the first file")
                                      : "") +
            ". Items are counted as the record's events count them: every record and tapemark from the start of "
            "the image, 1 first.</p>\n";
    return html + "</section>\n";
}

// Without a record there is no section at all, whereas a record that names no events still gets
// one that says so.
std::string events_table(const record_facts& r) {
    if (!r.present) return "";
    std::string html = "<section>\n<h2>Events</h2>\n";
    if (r.events.empty()) return html + "<p>The record names no block.</p>\n</section>\n";
    html += "<table>\n<thead><tr><th>Kind</th><th>Item</th><th>Block</th><th>Blocks</th><th>File</th>"
            "<th>Expected</th><th>Delivered</th><th>Loss</th></tr></thead>\n<tbody>\n";
    // Eight cells in the order of the heads. Loss is given twice, as the row's class and as a
    // word, so it can be read without the colour.
    for (const event& e : r.events)
        html += std::string(e.loss ? "<tr class=\"loss\">" : "<tr>") + cell(e.kind) + number(e.item) +
                number(e.block) + number(e.count) + number(e.file) + number(e.expected) + number(e.delivered) +
                cell(e.loss ? "yes" : "no") + "</tr>\n";
    html += "</tbody>\n</table>\n";
    // The cut was made when the events were filled in; all entries held are listed. With 10000
    // held and 250 left out, the line says 250 more entries and the first 10000 listed.
    if (r.events_left_out != 0)
        html += "<p>The record names " + std::to_string(r.events_left_out) +
                " more entries; the first " + std::to_string(r.events.size()) + " are listed here.</p>\n";
    return html + "</section>\n";
}

}  // namespace

std::string block_sizes_text(const tape_map::file& f) {
    // One size gives a single number; otherwise only the two extremes appear, with no hint of the
    // sizes between them.
    if (f.smallest == f.largest) return std::to_string(f.largest);
    return std::to_string(f.smallest) + "-" + std::to_string(f.largest);
}

std::string html_page(const tape_map::tape& t, const record_facts& r, const std::string& generator) {
    // Escaped once for both the title and the heading, which insert it directly.
    const std::string name = escape(t.name);
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"generator\" content=\"" +
                       escape(generator) + "\">\n<title>Tape report: " + name + "</title>\n<style>\n" + kStyle +
                       "</style>\n</head>\n<body>\n<header>\n<h1>Tape report: " + name + "</h1>\n";
    // Just one of these three statements appears. A record that was read wins over a problem text,
    // and the last case needs both to be absent.
    if (r.present) {
        // The record's own wording is shown only for an incomplete copy; a complete one gets the
        // fixed text.
        html += std::string("<p class=\"verdict ") + (r.complete ? "ok" : "bad") + "\">" +
                escape(r.complete ? "Complete copy" : "Not complete: " + r.verdict) + "</p>\n";
    } else if (!r.problem.empty()) {
        html += "<p class=\"verdict bad\">" + escape("The record " + r.file + " could not be read: " + r.problem) +
                "</p>\n";
    } else {
        html += "<p>No record of the copy (NAME.json) was found beside the image: what the drive, the times and "
                "the options were is not known. What follows is read from the image alone.</p>\n";
    }
    // The state completes the sentence, and empty means nothing to report. This stands apart from
    // the record's verdict, so a page can say "Complete copy" and still carry this warning.
    if (!t.state.empty()) html += "<p class=\"verdict bad\">" + escape("The image is " + t.state) + "</p>\n";
    // Presence is tested first because the totals default to 0 and would differ from those of an
    // image with content. A record of 100 blocks and 3 tapemarks against an image of 98 and 3 is
    // flagged; byte totals are not compared.
    if (r.present && (r.blocks != t.records || r.tapemarks != t.tapemarks))
        html += "<p class=\"verdict bad\">" +
                escape("The record counts " + std::to_string(r.blocks) + " block(s) and " +
                       std::to_string(r.tapemarks) + " tapemark(s), the image holds " + std::to_string(t.records) +
                       " and " + std::to_string(t.tapemarks) + ": the record may be of another copy.") +
                "</p>\n";
    html += "</header>\n<main>\n";
    html += facts("Drive", r.drive);
    html += facts("Copy", r.copy);
    html += facts("Options", r.options);
    html += facts("Checksums", r.checksums, "hash");
    // The map goes in unescaped because it is markup, and it is drawn from the image's data alone,
    // so it appears with or without a record.
    html += "<section>\n<h2>Map</h2>\n<div class=\"map\">\n" + tape_map::svg_element(t) + "</div>\n</section>\n";
    html += files_table(t);
    html += events_table(r);
    html += facts("More of the record", r.more);
    // The record's file is named as a source only if it was read; one that was found but
    // unreadable leaves the image as the sole source.
    html += "</main>\n<footer>\n<p>" + escape("Written by " + generator) +
            (r.present ? " from " + escape(r.file) + " and the image." : " from the image.") + "</p>\n</footer>\n";
    html += "</body>\n</html>\n";
    return html;
}

}  // namespace tape_report
