#pragma once
// The page files, embedded at build time by tools/embed_page (Brotli-compressed).

#include <cstddef>
#include <span>
#include <string_view>

namespace tessuro::shell {

struct PageFile {
  std::string_view path;  // "/index.html", "/assets/scene.jpg", …
  std::string_view mime;  // the Content-Type it is served with
  const unsigned char* data;
  std::size_t compressed_size;
  std::size_t size;  // once decompressed
};

// The generated table, in the order the files were listed.
std::span<const PageFile> page_files();

}  // namespace tessuro::shell
