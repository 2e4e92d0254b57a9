/*
 * Parses HTML in one forward pass and answers queries on the resulting tree. Reader moves a single
 * cursor through the input and keeps a stack of open elements, so that an end tag is accepted only
 * for the innermost one. The first error ends the parse and is returned with the byte position
 * reached. The HtmlNode queries all go through Walk, which visits a node before its children and
 * so yields document order.
 */
#include "support/html_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>

namespace reachmeter::testing {

namespace {

// These never go onto the stack of open elements, so an end tag written for one is an error.
const std::set<std::string, std::less<>> kVoid = {"meta", "br", "hr", "img", "input", "link"};
// Their content is text up to their end tag, taken as it stands.
const std::set<std::string, std::less<>> kRawText = {"style"};
// The only named references accepted. The transparent comparison lets find() take a string_view
// without building a string.
const std::map<std::string, std::string, std::less<>> kEntities = {
    {"amp", "&"},   {"lt", "<"},         {"gt", ">"},
    {"quot", "\""}, {"mdash", "\u2014"}, {"nbsp", "\u00a0"}};

// The cast matters: isalnum is undefined for negative values, which bytes above 127 become where
// char is signed.
bool NameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '_';
}

// Holds a view, not a copy, so the input must outlive the reader. Read() starts wherever the
// cursor stands and is meant to be called once.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Result<std::unique_ptr<HtmlNode>> Read() {
    auto root = std::make_unique<HtmlNode>();
    // Raw pointers into the tree that `root` owns. They stay valid while child vectors grow, since
    // each node has its own heap allocation. The root stays at the bottom and is never popped.
    std::vector<HtmlNode*> open = {root.get()};
    SkipSpace();
    if (!Take("<!DOCTYPE html>")) return Fail("no <!DOCTYPE html> first");
    while (i_ < s_.size()) {
      if (s_[i_] != '<') {
        auto text = ReadText('<');
        if (!text) return std::unexpected(text.error());
        if (!text->empty()) AddText(open.back(), std::move(*text));
        continue;
      }
      if (s_.substr(i_, 4) == "<!--") {
        auto end = s_.find("-->", i_);
        if (end == std::string_view::npos) return Fail("comment never ends");
        i_ = end + 3;
        continue;
      }
      if (s_.substr(i_, 2) == "</") {
        i_ += 2;
        std::string name = ReadName();
        if (name.empty() || !Take(">")) return Fail("bad end tag");
        // A size below two means that only the root is open, so there is nothing to close.
        if (open.size() < 2 || open.back()->tag != name) {
          return Fail(fmt::format("</{}> does not close <{}>", name,
                                  open.size() < 2 ? "" : open.back()->tag));
        }
        open.pop_back();
        continue;
      }
      ++i_;
      auto node = std::make_unique<HtmlNode>();
      node->tag = ReadName();
      if (node->tag.empty()) return Fail("'<' that starts no tag");
      bool self_closed = false;
      for (;;) {
        SkipSpace();
        if (Take(">")) break;
        if (Take("/>")) {
          self_closed = true;
          break;
        }
        std::string attr = ReadName();
        if (attr.empty()) return Fail(fmt::format("bad attribute in <{}>", node->tag));
        if (node->attrs.contains(attr)) return Fail("attribute given twice: " + attr);
        // An attribute without a value, such as `disabled`, is stored as an empty string.
        if (!Take("=")) {
          node->attrs[attr] = "";
          continue;
        }
        if (!Take("\"")) return Fail(fmt::format("unquoted value of {}", attr));
        auto value = ReadText('"');
        if (!value) return std::unexpected(value.error());
        if (!Take("\"")) return Fail("attribute value never ends");
        node->attrs[attr] = std::move(*value);
      }
      // Taken before the move below, which leaves `node` null.
      HtmlNode* raw = node.get();
      open.back()->children.push_back(std::move(node));
      // For "<p>a<br>b</p>", br joins the children of p but is not pushed, so "b" still lands in
      // p.
      if (self_closed || kVoid.contains(raw->tag)) continue;
      if (kRawText.contains(raw->tag)) {
        const std::string end = "</" + raw->tag + ">";
        auto at = s_.find(end, i_);
        // The end tag must appear in lower case and without blanks, since it is searched for byte
        // by byte.
        if (at == std::string_view::npos) return Fail("<" + raw->tag + "> never ends");
        AddText(raw, std::string(s_.substr(i_, at - i_)));
        i_ = at + end.size();
        continue;
      }
      open.push_back(raw);
    }
    // Names the innermost open element, which is not always the one whose end tag was forgotten.
    if (open.size() != 1) return Fail(fmt::format("<{}> never closed", open.back()->tag));
    return root;
  }

 private:
  // The position is that of the cursor at the time of the call, often just after the offending
  // piece.
  std::unexpected<Error> Fail(const std::string& what) const {
    return std::unexpected(Error(fmt::format("at byte {}: {}", i_, what)));
  }
  bool Take(std::string_view t) {
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  void SkipSpace() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  std::string ReadName() {
    std::string name;
    while (i_ < s_.size() && NameChar(s_[i_])) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(s_[i_])));
      ++i_;
    }
    return name;
  }
  // Text up to `stop`, references decoded; '<' and stray '&' are errors,
  // and so is '>' (written escaped by this service everywhere).
  Result<std::string> ReadText(char stop) {
    std::string out;
    while (i_ < s_.size() && s_[i_] != stop) {
      const char c = s_[i_];
      // Reached only inside attribute values, because in element text '<' is the stop character.
      // The '"' check below is the reverse case: it can fail only in element text.
      if (c == '<') return Fail("'<' in text");
      if (c == '>') return Fail("'>' in text");
      if (c == '"') return Fail("'\"' in text");
      if (c != '&') {
        out += c;
        ++i_;
        continue;
      }
      auto end = s_.find(';', i_);
      // The limit keeps a lone '&' from pairing with a distant ';'. "&mdash;" has its ';' 6 bytes
      // on and passes.
      if (end == std::string_view::npos || end - i_ > 10) return Fail("stray '&'");
      std::string_view ref = s_.substr(i_ + 1, end - i_ - 1);
      if (!ref.empty() && ref[0] == '#') {
        int code = 0;
        for (char d : ref.substr(1)) {
          if (!std::isdigit(static_cast<unsigned char>(d))) return Fail("bad reference");
          // Cannot overflow: the limit of 10 above leaves at most 8 digits after '#', so the
          // largest value is 99999999.
          code = code * 10 + (d - '0');
        }
        // Decimal ASCII codes only: "&#39;" gives an apostrophe, while "&#;" and "&#160;" are
        // rejected.
        if (ref.size() < 2 || code > 127) return Fail("bad reference");
        out += static_cast<char>(code);
      } else {
        auto it = kEntities.find(ref);
        if (it == kEntities.end()) return Fail("unknown reference &" + std::string(ref) + ";");
        out += it->second;
      }
      i_ = end + 1;
    }
    return out;
  }
  // Leaves the tag empty, which is how the queries tell text from elements.
  static void AddText(HtmlNode* parent, std::string text) {
    auto node = std::make_unique<HtmlNode>();
    node->text = std::move(text);
    parent->children.push_back(std::move(node));
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Returning false from `visit` skips the node's children but not its siblings; a search that wants
// to stop has to keep returning false.
void Walk(const HtmlNode& n, const std::function<bool(const HtmlNode&)>& visit) {
  if (!visit(n)) return;
  for (const auto& c : n.children) Walk(*c, visit);
}

// Looks at direct children only, so the cells of a nested table add to the outer cell's text
// instead of becoming cells of this row.
std::vector<std::string> CellTexts(const HtmlNode& row) {
  std::vector<std::string> cells;
  for (const auto& c : row.children) {
    if (c->tag == "td" || c->tag == "th") cells.push_back(c->Text());
  }
  return cells;
}

}  // namespace

std::string HtmlNode::Text() const {
  std::string out;
  Walk(*this, [&](const HtmlNode& n) {
    if (n.tag.empty()) out += n.text;
    return true;
  });
  return out;
}

const HtmlNode* HtmlNode::ById(std::string_view id) const {
  const HtmlNode* found = nullptr;
  Walk(*this, [&](const HtmlNode& n) {
    if (found == nullptr && !n.tag.empty() && n.Attr("id") == id) found = &n;
    // Once found, this is false for each later node, so no further subtree is entered.
    return found == nullptr;
  });
  return found;
}

std::vector<const HtmlNode*> HtmlNode::All(std::string_view name) const {
  std::vector<const HtmlNode*> out;
  Walk(*this, [&](const HtmlNode& n) {
    if (n.tag == name) out.push_back(&n);
    return true;
  });
  return out;
}

std::vector<std::vector<std::string>> HtmlNode::BodyRows() const {
  std::vector<std::vector<std::string>> rows;
  // Called on a node with several tables, this joins the rows of all their bodies in document
  // order.
  for (const HtmlNode* body : All("tbody")) {
    for (const auto& row : body->children) {
      if (row->tag == "tr") rows.push_back(CellTexts(*row));
    }
  }
  return rows;
}

std::vector<std::string> HtmlNode::HeaderCells() const {
  // The first row of the first thead that has one wins; without any, the result is empty.
  for (const HtmlNode* head : All("thead")) {
    for (const auto& row : head->children) {
      if (row->tag == "tr") return CellTexts(*row);
    }
  }
  return {};
}

Result<std::unique_ptr<HtmlNode>> ParseHtmlStrict(std::string_view html) {
  return Reader(html).Read();
}

}  // namespace reachmeter::testing
