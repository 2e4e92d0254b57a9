#pragma once

// A small, strict reader of the HTML this service writes, for tests: every
// element closed in order (void elements and self-closed SVG elements
// aside), attribute values quoted, no stray '<' or '&' in text, only known
// character references. It builds a tree so that tests can find a table by
// its id and read each cell's text, references decoded.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace reachmeter::testing {

struct HtmlNode {
  std::string tag;  // lower case; empty for a text node
  std::map<std::string, std::string> attrs;
  std::string text;  // a text node's decoded text
  std::vector<std::unique_ptr<HtmlNode>> children;

  // The decoded text of the node and everything in it.
  std::string Text() const;
  // The first element in document order with this id, or null.
  const HtmlNode* ById(std::string_view id) const;
  // Every element with this tag, in document order.
  std::vector<const HtmlNode*> All(std::string_view name) const;
  // The rows of a table's tbody, each as its cells' texts.
  std::vector<std::vector<std::string>> BodyRows() const;
  // The header cells' texts.
  std::vector<std::string> HeaderCells() const;
  std::string Attr(const std::string& name) const {
    auto it = attrs.find(name);
    return it == attrs.end() ? std::string() : it->second;
  }
};

// The document's root (a node with an empty tag holding the doctype-less
// content), or what is wrong and where.
Result<std::unique_ptr<HtmlNode>> ParseHtmlStrict(std::string_view html);

}  // namespace reachmeter::testing
