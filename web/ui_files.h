#pragma once
// The files of the pages under /ui/, built into the program (web/ui, third_party/uplot).
#include <cstddef>
#include <string_view>

struct EmbeddedFile {
  std::string_view path;  // as requested, without the leading slash: "ui/app.js"
  std::string_view bytes;
};

extern const EmbeddedFile UiFiles[];
extern const size_t UiFileCount;
