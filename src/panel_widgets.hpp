#pragma once
// The side panel's shared widgets: ranged drag values and sliders that always hold their
// value inside the range (typed values too) and refuse non-finite results, and the hint,
// error and warning labels. Edits through them are committed with commit_click_edit and
// commit_continuous_edit (actions.hpp), which this header brings along.

#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>

#include "actions.hpp"

// fmt's shared library carries the formatting engine for char buffers; without this every
// source that formats into a buffer built it again, some 6 s of each one's compile. The
// library is built by GCC, whose name for that instantiation clang spells differently.
#if !defined(FMT_HEADER_ONLY) && !defined(__clang__)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, string_view,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif

namespace korvath {

inline const ImVec4 kErrorColour{230.0f / 255.0f, 80.0f / 255.0f, 70.0f / 255.0f, 1.0f};
inline const ImVec4 kWarningColour{230.0f / 255.0f, 160.0f / 255.0f, 60.0f / 255.0f, 1.0f};

// A label formatted in place for one frame: fmt's inline buffer (500 bytes) holds the
// panels' labels, so a label that is made every frame allocates nothing.
class InlineText {
public:
    template <class... Args>
    explicit InlineText(fmt::format_string<Args...> format, Args&&... args) {
        fmt::format_to(std::back_inserter(buffer_), format, std::forward<Args>(args)...);
        buffer_.push_back('\0');
    }
    const char* c_str() const { return buffer_.data(); }
    std::string_view view() const { return {buffer_.data(), buffer_.size() - 1}; }

private:
    fmt::memory_buffer buffer_;
};

// The response of the last item drawn (IsItemActivated, Edited, Deactivated, Active, its id).
WidgetResponse last_item_response();

// A drag value on `value`, `speed` per pixel, held within min .. max (ImGuiSliderFlags_
// AlwaysClamp, so typed values too), the prefix and suffix written into `format`
// ("Width %.1f m"). ImGui's clamp lets a typed "nan" through (it fails every comparison)
// and an unbounded range takes "inf": a result that is not finite keeps the old value and
// reports no edit. `label` is the ImGui label ("##width" to show none).
WidgetResponse drag_float(const char* label, float& value, float speed, float min, float max, const char* format);

// As drag_float over an integer.
WidgetResponse drag_int(const char* label, int& value, float speed, int min, int max, const char* format = "%d");

// A linear slider on `value` from min to max, held inside the range, non-finite results
// refused as in drag_float. A value outside the range before the call is shown clamped.
WidgetResponse slider_float(const char* label, float& value, float min, float max, const char* format = "%.1f");

// A heading of a section (plain text on its own line).
void heading(std::string_view text);

// A hint line in ImGui's weak (dimmed) text, wrapped to the panel's width.
void hint_text(std::string_view text);

// A label in the error colour (230, 80, 70) or the warning colour (230, 160, 60), wrapped.
void error_text(std::string_view text);
void warning_text(std::string_view text);

// The text shown beside the pointer while it rests on the last item.
void item_tooltip(const char* text);

}  // namespace korvath
