#pragma once
// The project file: a Doc as text in the project notation (write_doc_text, parse_doc_text)
// and on disk (save_doc_file, load_doc_file), with the checks of the raster layers that
// follow reading.
//
// The text holds one Doc record, pretty-printed with CR LF line ends, every field written
// in the declaration order of doc.hpp, no record names, no header and no line end after
// the closing ")". The reader takes more: record names, fields in any order, unknown
// fields (skipped), missing fields (their defaults, which are those of doc.hpp), comments
// and the `#![enable(...)]` header of the notation (notation.hpp).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "doc.hpp"
#include "notation.hpp"
#include "result.hpp"

namespace korvath {

// Larger project files are refused before they are read into memory: a project of three
// 513 x 513 layers takes about 20 MB.
inline constexpr std::uint64_t kMaxProjectFileBytes = std::uint64_t{1} << 30;

// The whole text of the project file for `doc`. Bridge lifts are not part of it.
// Non-finite floats are written inf, -inf, NaN, -NaN. Fails only with the writer's
// nesting error, which a Doc never reaches.
Result<std::string> write_doc_text(const Doc& doc);

// The same text handed to `sink` in pieces of about `piece_bytes` as it is written, never
// held whole; the first failing piece ends the writing with its failure.
Status write_doc_text_to(const Doc& doc, const std::function<Status(std::string_view)>& sink,
                         std::size_t piece_bytes = std::size_t{1} << 20);

// Reads the Doc record at the reader's position (after any header), with the defaults of
// doc.hpp for missing fields; layers come back in fresh handles, shapes unchecked.
// On failure the reader holds the error.
bool read_doc(NotationReader& reader, Doc& doc);

// The header attributes, the Doc record and nothing but whitespace and comments after
// it. A failure reads "{line}:{column}: {message}" (or with a span "{l}:{c}-{l}:{c}: ").
Result<Doc> parse_doc_text(std::string_view text);

// "the {} data in this file is damaged" with the layer's name.
Error damaged_layer_error(std::string_view layer);

// Fails for the first present layer, in the order sculpt, paint, tree density ("sculpt",
// "ground paint", "tree density"), with nx or nz below 2, a spacing that is not finite
// and positive, a non-finite origin, or a value count other than nx * nz (a product past
// 64 bits never matches). Node values are not looked at.
Status check_doc_layers(const Doc& doc);

// The bytes of a project file to a Doc: UTF-8 check ("stream did not contain valid
// UTF-8"), parse_doc_text, then check_doc_layers.
Result<Doc> load_doc_bytes(std::string_view bytes);

// The name a save writes first: the target's file name with its extension (after the last
// ".", unless that is the first character) replaced by "korvath.tmp", in the same folder.
// circuit.korvath, circuit and circuit.txt all give circuit.korvath.tmp.
std::filesystem::path doc_temp_path(const std::filesystem::path& target);

// Writes the text (as it is made, a piece at a time) to doc_temp_path(target), created anew and exclusively (a file or link
// already at that name is removed, never followed), checks every write, syncs the file,
// checks the close, then renames it over the target. A failure carries the system's
// message and leaves the target as it was (a temporary file may stay behind). A target
// the user may not write, or that has no write permission at all (so also for root), is
// refused first with "Permission denied" (EACCES): the rename would replace it anyway.
Status save_doc_file(const std::filesystem::path& target, const Doc& doc);

// Reads the file (at most kMaxProjectFileBytes) and hands its bytes to load_doc_bytes.
// A file that cannot be read fails with the system's message.
Result<Doc> load_doc_file(const std::filesystem::path& path);

}  // namespace korvath
