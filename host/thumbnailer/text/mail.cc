// Mail (a message or a mailbox of them) through GMime: the senders, the
// recipients and the subject, then the text parts (in an alternative, the
// plain one over the HTML one), and messages forwarded inside. A part's
// bytes come out of GMime with their transfer encoding undone and are
// converted by ICU, as plain text is. GMime decodes the headers' encoded
// words itself through the C library's iconv, whose converters load from
// disk on first use: Init opens those of the common mail charsets before
// the lockdown and keeps them open, so they stay loaded.
#include <gmime/gmime.h>
#include <iconv.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal.h"

namespace text_extract {
namespace {

// Forwarded messages inside forwarded messages, at most this deep.
constexpr int kMaxDepth = 8;

struct Walk {
  Sink* sink;
  int depth;
};

void AppendMessage(GMimeMessage* message, Sink* sink, int depth);

void AppendAddresses(InternetAddressList* list, Sink* sink) {
  if (list == nullptr || internet_address_list_length(list) == 0) return;
  char* text = internet_address_list_to_string(list, nullptr, FALSE);
  if (text != nullptr) {
    sink->Append(text);
    sink->Break();
    g_free(text);
  }
}

// An alternative that also holds a plain text part.
bool HasPlainSibling(GMimeObject* parent) {
  if (parent == nullptr || !GMIME_IS_MULTIPART(parent)) return false;
  GMimeContentType* type = g_mime_object_get_content_type(parent);
  if (!g_mime_content_type_is_type(type, "multipart", "alternative")) {
    return false;
  }
  GMimeMultipart* multipart = GMIME_MULTIPART(parent);
  int count = g_mime_multipart_get_count(multipart);
  for (int i = 0; i < count; ++i) {
    GMimeObject* child = g_mime_multipart_get_part(multipart, i);
    if (g_mime_content_type_is_type(g_mime_object_get_content_type(child),
                                    "text", "plain")) {
      return true;
    }
  }
  return false;
}

void AppendPart(GMimeObject* parent, GMimeObject* part, gpointer data) {
  Walk* walk = static_cast<Walk*>(data);
  Sink* sink = walk->sink;
  if (sink->stop()) return;
  if (GMIME_IS_MESSAGE_PART(part)) {
    GMimeMessage* inner =
        g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
    if (inner != nullptr && walk->depth < kMaxDepth) {
      AppendMessage(inner, sink, walk->depth + 1);
    }
    return;
  }
  if (!GMIME_IS_TEXT_PART(part)) return;
  GMimeContentType* type = g_mime_object_get_content_type(part);
  bool html = g_mime_content_type_is_type(type, "text", "html");
  if (!html && !g_mime_content_type_is_type(type, "text", "plain")) return;
  if (html && HasPlainSibling(parent)) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content == nullptr) return;
  GMimeStream* stream = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, stream);
  GByteArray* bytes =
      g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
  const char* data_bytes = reinterpret_cast<const char*>(bytes->data);
  size_t size = bytes->len;
  const char* label = g_mime_object_get_content_type_parameter(part, "charset");
  std::string charset = label ? label : "";
  std::string utf8;
  if ((charset.empty() ||
       !ConvertToUtf8(charset.c_str(), data_bytes, size, &utf8)) &&
      !ConvertToUtf8(DetectCharset(data_bytes, size).c_str(), data_bytes, size,
                     &utf8)) {
    utf8.clear();
  }
  g_object_unref(stream);
  if (html) {
    MarkupReader reader(MarkupReader::Kind::kHtml, sink, "UTF-8");
    reader.Feed(utf8.data(), utf8.size());
    reader.Finish();
  } else {
    sink->Append(utf8);
  }
  sink->Break();
}

void AppendMessage(GMimeMessage* message, Sink* sink, int depth) {
  AppendAddresses(g_mime_message_get_from(message), sink);
  AppendAddresses(g_mime_message_get_to(message), sink);
  AppendAddresses(g_mime_message_get_cc(message), sink);
  const char* subject = g_mime_message_get_subject(message);
  if (subject != nullptr) {
    sink->Append(subject);
    sink->Break();
  }
  Walk walk{sink, depth};
  g_mime_message_foreach(message, AppendPart, &walk);
}

}  // namespace

bool InitMail() {
  g_mime_init();
  // Kept open for good, so the C library keeps their converters loaded.
  static const char* const kCharsets[] = {
      "ISO-8859-1",   "ISO-8859-2",   "ISO-8859-5",   "ISO-8859-7",
      "ISO-8859-9",   "ISO-8859-15",  "WINDOWS-1250", "WINDOWS-1251",
      "WINDOWS-1252", "WINDOWS-1253", "WINDOWS-1254", "WINDOWS-1256",
      "KOI8-R",       "KOI8-U",       "SHIFT_JIS",    "EUC-JP",
      "ISO-2022-JP",  "GB18030",      "GBK",          "GB2312",
      "BIG5",         "EUC-KR",       "ISO-2022-KR",  "TIS-620",
      "UTF-16",       "UTF-7",
  };
  static std::vector<iconv_t>* held = new std::vector<iconv_t>;
  for (const char* charset : kCharsets) {
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd != reinterpret_cast<iconv_t>(-1)) held->push_back(cd);
  }
  static const char kSample[] =
      "From: =?iso-8859-1?q?Ren=E9?= <r@example.org>\r\n"
      "To: a@example.org\r\n"
      "Subject: =?utf-8?b?Y2Fmw6k=?=\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\ncaf=E9\r\n"
      "--b\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nPHA+YTwvcD4=\r\n--b--\r\n";
  GMimeStream* stream =
      g_mime_stream_mem_new_with_buffer(kSample, sizeof(kSample) - 1);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  bool ok = message != nullptr;
  if (message) {
    Limits limits;
    Sink sink(limits);
    AppendMessage(message, &sink, 0);
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return ok;
}

void ExtractMail(int fd, Sink* sink, Result* result) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    result->outcome = Outcome::kDamaged;
    return;
  }
  result->format = "mail";
  // Read whole, or as far as the budget goes (the text parts come first).
  int64_t size = st.st_size;
  if (size > sink->limits().max_read_bytes) {
    size = sink->limits().max_read_bytes;
    sink->Read(size + 1);
  } else {
    sink->Read(size);
  }
  GByteArray* bytes = g_byte_array_sized_new(static_cast<guint>(size));
  g_byte_array_set_size(bytes, static_cast<guint>(size));
  ssize_t got = ReadAt(fd, bytes->data, static_cast<size_t>(size), 0);
  if (got < 0) {
    g_byte_array_unref(bytes);
    result->outcome = Outcome::kDamaged;
    return;
  }
  g_byte_array_set_size(bytes, static_cast<guint>(got));
  bool mailbox = got >= 5 && memcmp(bytes->data, "From ", 5) == 0;
  GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(bytes);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser,
                           mailbox ? GMIME_FORMAT_MBOX : GMIME_FORMAT_MESSAGE);
  int messages = 0;
  while (!g_mime_parser_eos(parser) && !sink->stop()) {
    GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
    if (message == nullptr) break;
    AppendMessage(message, sink, 0);
    sink->Break();
    g_object_unref(message);
    ++messages;
    if (!mailbox) break;
  }
  g_object_unref(parser);
  g_object_unref(stream);
  result->outcome = messages > 0 ? Outcome::kText : Outcome::kDamaged;
}

}  // namespace text_extract
