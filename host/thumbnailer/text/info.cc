// What documents say of themselves beside their text: the title, the
// creator and the page count that Office, OpenDocument and EPUB files keep
// in a small XML part of their own. The part is parsed as a tree with no
// entity expanded and nothing fetched; only text nodes are read.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <string.h>

#include <string>
#include <string_view>

#include "host/base/utf8.h"
#include "internal.h"

namespace text_extract {
namespace {

bool Is(const xmlChar* name, const char* wanted) {
  return strcmp(reinterpret_cast<const char*>(name), wanted) == 0;
}

// The node's own text, or its first list item's (an EPUB's or docProps'
// values are plain; XMP-like lists are read as far as their first item).
std::string NodeText(xmlNode* node, int depth = 0) {
  if (depth > 4) return "";
  std::string text;
  for (xmlNode* child = node->children; child != nullptr; child = child->next) {
    if ((child->type == XML_TEXT_NODE ||
         child->type == XML_CDATA_SECTION_NODE) &&
        child->content != nullptr) {
      text += reinterpret_cast<const char*>(child->content);
      if (text.size() > 4 * kMaxInfoBytes) break;
    } else if (child->type == XML_ELEMENT_NODE && text.empty()) {
      std::string inner = NodeText(child, depth + 1);
      if (!inner.empty()) return inner;
    }
  }
  return BoundedInfo(text);
}

int PageCount(const std::string& text) {
  if (text.empty() || text.size() > 9) return -1;
  int pages = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    pages = pages * 10 + (c - '0');
  }
  return pages > 0 ? pages : -1;
}

void Walk(xmlNode* node, int depth, Result* result) {
  if (depth > 16) return;
  for (; node != nullptr; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    const xmlChar* name = node->name;
    if (Is(name, "title") && result->title.empty()) {
      result->title = NodeText(node);
    } else if ((Is(name, "creator") || Is(name, "initial-creator")) &&
               result->author.empty()) {
      result->author = NodeText(node);
    } else if (Is(name, "Pages") && result->pages < 0) {
      result->pages = PageCount(NodeText(node));
    } else if (Is(name, "document-statistic") && result->pages < 0) {
      xmlChar* count = xmlGetNoNsProp(node, BAD_CAST "page-count");
      if (count == nullptr) {
        for (xmlAttr* a = node->properties; a != nullptr; a = a->next) {
          if (Is(a->name, "page-count") && a->children != nullptr &&
              a->children->content != nullptr) {
            result->pages =
                PageCount(reinterpret_cast<const char*>(a->children->content));
          }
        }
      } else {
        result->pages = PageCount(reinterpret_cast<const char*>(count));
        xmlFree(count);
      }
    }
    Walk(node->children, depth + 1, result);
  }
}

}  // namespace

std::string BoundedInfo(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const size_t length = quarn::Utf8SequenceAt(text.substr(at));
    std::string_view piece = length == 0 ? std::string_view("\xEF\xBF\xBD", 3)
                                         : text.substr(at, length);
    at += length == 0 ? 1 : length;
    if (piece.size() == 1 &&
        (static_cast<unsigned char>(piece[0]) < 0x20 || piece[0] == 0x7F)) {
      piece = " ";
    }
    if (out.size() + piece.size() > kMaxInfoBytes) break;
    out.append(piece);
  }
  const size_t start = out.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  return out.substr(start, out.find_last_not_of(' ') - start + 1);
}

void ReadDocumentInfo(const std::string& xml, Result* result) {
  xmlDoc* doc =
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return;
  Walk(xmlDocGetRootElement(doc), 0, result);
  xmlFreeDoc(doc);
}

}  // namespace text_extract
