#include "varnit/net/http_client.h"

#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <string_view>

#include "varnit/core/byte_size.h"
#include "varnit/core/error.h"
#include "varnit/core/json.h"
#include "varnit/core/os_error.h"
#include "varnit/core/secret_text.h"
#include "varnit/net/curl_session.h"

namespace varnit {

namespace {

struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_api().mime_free(mime); }
};

// Collects the body, and the status text of the last status line (the one of the final reply).
struct ReplyCollector {
  size_t max_body_bytes = kMaxReplyBodyBytes;
  std::string body;
  std::string reason;
  bool past_bound = false;

  // What passes the bound ends the transfer: a peer must not fill the memory.
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* reply = static_cast<ReplyCollector*>(self);
    if (size * count > reply->max_body_bytes - reply->body.size()) {
      reply->past_bound = true;
      return 0;  // libcurl stops with a write error
    }
    reply->body.append(data, size * count);
    return size * count;
  }
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 500 Internal Server Error\r\n": the text after the code.
      static_cast<ReplyCollector*>(self)->reason.clear();
      size_t code_start = line.find(' ');
      size_t text_start =
          code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
      if (text_start != std::string_view::npos) {
        std::string_view text = line.substr(text_start + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        static_cast<ReplyCollector*>(self)->reason = std::string(text);
      }
    }
    return size * count;
  }
};

// A header line as libcurl takes it; "Name;" sends a header with an empty value.
std::string header_line(const std::string& name, const std::string& value) {
  refuse_line_breaks(fmt::format("The header name '{}'", name), name);
  if (name.empty() || name.find(':') != std::string::npos) {
    throw InvalidValueError(fmt::format("Invalid header name '{}'", name));
  }
  refuse_line_breaks(fmt::format("The value of the header '{}'", name), value);
  return value.empty() ? name + ";" : name + ": " + value;
}

// Streams one part's content to libcurl without a copy of it: from the part's data, or from its
// file by offset (the file's own position is left alone).
struct PartReader {
  std::string_view data = {};
  int fd = -1;
  size_t size = 0;
  size_t offset = 0;
  int read_error = 0;  // errno of a failed read of the file; -1 when the file came up short

  static size_t read(char* buffer, size_t size, size_t count, void* self) {
    auto* reader = static_cast<PartReader*>(self);
    size_t wanted = std::min(size * count, reader->size - reader->offset);
    if (reader->fd < 0) {
      size_t n = reader->data.copy(buffer, wanted, reader->offset);
      reader->offset += n;
      return n;
    }
    if (wanted == 0) return 0;
    ssize_t n;
    do {
      n = ::pread(reader->fd, buffer, wanted, static_cast<off_t>(reader->offset));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      reader->read_error = n < 0 ? errno : -1;
      return CURL_READFUNC_ABORT;
    }
    reader->offset += static_cast<size_t>(n);
    return static_cast<size_t>(n);
  }
  static int seek(void* self, curl_off_t offset, int origin) {
    auto* reader = static_cast<PartReader*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > reader->size) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    reader->offset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

// The reader of `part`: its data, or its file with the size the file has now.
PartReader part_reader(const FormPart& part) {
  if (part.content_fd < 0) return PartReader{.data = part.data, .size = part.data.size()};
  struct stat status {};
  if (::fstat(part.content_fd, &status) != 0) {
    raise_os_error(fmt::format("Cannot examine the file of the form field '{}'", part.name));
  }
  return PartReader{.fd = part.content_fd, .size = static_cast<size_t>(status.st_size)};
}

// The failure of a transfer that stopped because the file of a part could not be read.
void raise_part_read_error(const std::deque<PartReader>& readers,
                           const std::vector<FormPart>& parts) {
  for (size_t i = 0; i < readers.size(); ++i) {
    int error = readers[i].read_error;
    if (error == 0) continue;
    std::string what = fmt::format("Cannot read the file of the form field '{}'", parts[i].name);
    if (error < 0) throw OsError(what + ": it ended before its size");
    raise_os_error(what, error);
  }
}

// libcurl takes an address without a scheme for an http one: the request, its authorization
// header included, would go in the clear to an address nobody gave. Only an explicit http:// or
// https:// address is used.
void check_address(const std::string& url) {
  refuse_line_breaks("The request address", url);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() > scheme.size() &&
        ::strncasecmp(url.c_str(), scheme.data(), scheme.size()) == 0) {
      return;
    }
  }
  throw InvalidValueError(fmt::format(
      "The request address '{}' is not an http:// or https:// address", mask_secrets(url)));
}

void append_line(std::unique_ptr<curl_slist, CurlSlistDeleter>& list, const std::string& line) {
  curl_slist* appended = curl_api().slist_append(list.get(), line.c_str());
  if (appended == nullptr) throw OsError("Cannot build the request headers");
  list.release();  // curl_slist_append extended the list in place
  list.reset(appended);
}

}  // namespace

Value HttpReply::json() const { return parse_json(body); }

std::string HttpReply::shown_text() const { return bounded_head(body, kShownReplyBytes); }

HttpReply http_post_multipart(const HttpPostRequest& request) {
  check_address(request.url);
  CurlHandle curl(request.timeout);
  curl.limit_total(request.deadline);
  std::string what = fmt::format("POST to {}", request.url);
  curl.set(CURLOPT_URL, request.url.c_str(), what);
  curl.set(CURLOPT_PROTOCOLS_STR, "http,https", "allowed protocols");

  std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
  for (const auto& [name, value] : request.headers) append_line(headers, header_line(name, value));
  // libcurl would otherwise announce "Expect: 100-continue" and wait for the server before
  // sending a large body.
  append_line(headers, "Expect:");
  curl.set(CURLOPT_HTTPHEADER, headers.get(), what);

  std::unique_ptr<curl_mime, MimeDeleter> form(curl_api().mime_init(curl.get()));
  if (!form) throw OsError("Cannot build the request form");
  std::deque<PartReader> readers;  // stable addresses for the length of the transfer
  for (const FormPart& part : request.parts) {
    refuse_line_breaks(fmt::format("The form field name '{}'", part.name), part.name);
    curl_mimepart* mime_part = curl_api().mime_addpart(form.get());
    PartReader& reader = readers.emplace_back(part_reader(part));
    if (mime_part == nullptr || curl_api().mime_name(mime_part, part.name.c_str()) != CURLE_OK ||
        curl_api().mime_data_cb(mime_part, static_cast<curl_off_t>(reader.size), &PartReader::read,
                                &PartReader::seek, nullptr, &reader) != CURLE_OK) {
      throw OsError(fmt::format("Cannot add the form field '{}'", part.name));
    }
    if (part.filename) {
      refuse_line_breaks(fmt::format("The file name of the form field '{}'", part.name),
                         *part.filename);
      if (curl_api().mime_filename(mime_part, part.filename->c_str()) != CURLE_OK) {
        throw OsError(fmt::format("Cannot add the form field '{}'", part.name));
      }
    }
  }
  curl.set(CURLOPT_MIMEPOST, form.get(), what);

  ReplyCollector reply;
  reply.max_body_bytes = request.max_reply_bytes;
  curl.set(CURLOPT_WRITEFUNCTION, &ReplyCollector::on_body, what);
  curl.set(CURLOPT_WRITEDATA, &reply, what);
  curl.set(CURLOPT_HEADERFUNCTION, &ReplyCollector::on_header, what);
  curl.set(CURLOPT_HEADERDATA, &reply, what);
  try {
    curl.perform(what);
  } catch (const Error&) {
    raise_part_read_error(readers, request.parts);
    if (reply.past_bound) {
      long status = 0;
      curl_api().easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
      throw OsError(fmt::format(
          "{}: {} (status {})", mask_secrets(what),
          past_bound_text("the reply's body", request.max_reply_bytes, "a reply"), status));
    }
    throw;
  }

  HttpReply result;
  result.url = request.url;
  curl_api().easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &result.status_code);
  result.reason = std::move(reply.reason);
  result.body = std::move(reply.body);
  return result;
}

}  // namespace varnit
