// A document as the rich-text editor sends it, for the rows that store page content: paragraphs
// and headings of text with marks and ids, nested objects whose keys come in the editor's
// order, not sorted, so that the program writes each one in its stored form.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace kelmo::bench {

// At least `bytes` of JSON text; `seed` makes the block ids of one document its own.
inline nlohmann::ordered_json editor_document(std::size_t bytes, int seed) {
  using ojson = nlohmann::ordered_json;
  ojson blocks = ojson::array();
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    ojson block;
    if (i % 5 == 0) {
      block = {
          {"type", "heading"},
          {"attrs", {{"level", 2}, {"id", "h-" + std::to_string(seed) + "-" + std::to_string(i)}}},
          {"content", {{{"type", "text"}, {"text", "Section " + std::to_string(i)}}}}};
    } else {
      block = {
          {"type", "paragraph"},
          {"attrs", {{"id", "p-" + std::to_string(seed) + "-" + std::to_string(i)}, {"indent", 0}}},
          {"content",
           {{{"type", "text"},
             {"text", "The quick brown fox jumps over the lazy dog near the river bank. "}},
            {{"type", "text"},
             {"marks", {{{"type", "bold"}}}},
             {"text", "Remember the milk, ratio " + std::to_string(i * 0.25)}}}}};
    }
    size += block.dump().size() + 1;
    blocks.push_back(std::move(block));
  }
  return {{"type", "doc"}, {"content", std::move(blocks)}};
}

}  // namespace kelmo::bench
