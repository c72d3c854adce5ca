// Any bytes through the project file's load path (UTF-8 check, reader, layer checks):
// a document or a message, never a crash. A document that loads must write a text that
// loads again and writes the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_entry_points.hpp"
#include "project_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const korvath::Result<korvath::Doc> doc = korvath::load_doc_bytes(bytes);
    if (!doc) {
        if (doc.error().empty()) __builtin_trap();
        return 0;
    }
    const korvath::Result<std::string> text = korvath::write_doc_text(*doc);
    if (!text) __builtin_trap();
    const korvath::Result<korvath::Doc> again = korvath::load_doc_bytes(*text);
    if (!again) __builtin_trap();
    const korvath::Result<std::string> text_again = korvath::write_doc_text(*again);
    if (!text_again || *text_again != *text) __builtin_trap();
    return 0;
}
