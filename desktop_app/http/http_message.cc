/*
 * Implements header storage, the splitting of a request target, and the default error page.
 * Headers are a plain list in the order they were added, and lookups scan it ignoring ASCII case,
 * so repeated fields stay separate until they are read as one or removed. The error page is put
 * together from two tables keyed by status, and only for an error reply that has no other body.
 */
#include "http/http_message.h"

#include <algorithm>

#include "platform/ascii.h"

namespace kalvoro {

void HttpHeaders::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::set(std::string name, std::string value) {
  // Must come before name is moved from. The new field goes to the end of the list, not to the
  // place of the one it replaces.
  remove(name);
  add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [name](const auto& field) { return equals_ignoring_case(field.first, name); });
}

bool HttpHeaders::has(std::string_view name) const { return count(name) > 0; }

std::size_t HttpHeaders::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(), [name](const auto& field) {
    return equals_ignoring_case(field.first, name);
  }));
}

std::string HttpHeaders::value(std::string_view name, std::size_t index) const {
  for (const auto& [field_name, field_value] : fields_) {
    // index counts down on matching names only, because && stops earlier for the others: index 1
    // passes over the first match and returns the second.
    if (equals_ignoring_case(field_name, name) && index-- == 0) return field_value;
  }
  return {};
}

std::string HttpHeaders::combined(std::string_view name) const {
  std::string joined;
  bool first = true;
  for (const auto& [field_name, field_value] : fields_) {
    if (!equals_ignoring_case(field_name, name)) continue;
    // Decided by first and not by whether joined is empty, so that an empty first value still
    // counts: "" and "b" give ", b".
    if (!first) joined += ", ";
    joined += field_value;
    first = false;
  }
  return joined;
}

std::string_view HttpRequest::path() const {
  std::string_view whole = target;
  // Without a "?" find gives npos, and substr then takes the whole target. The view points into
  // target, so it must not outlive it or a change to it.
  return whole.substr(0, whole.find('?'));
}

std::string_view HttpRequest::query() const {
  std::string_view whole = target;
  const std::size_t question = whole.find('?');
  return question == std::string_view::npos ? std::string_view{} : whole.substr(question + 1);
}

namespace {

const char* status_title(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return status < 500 ? "Client Error" : "Server Error";
  }
}

const char* status_explanation(int status) {
  switch (status) {
    case 400: return "The request could not be understood.";
    case 404: return "The requested URL was not found on this server.";
    case 405: return "The method is not allowed for the requested URL.";
    case 413: return "The request body is larger than this server takes.";
    case 414: return "The request target is longer than this server takes.";
    case 415: return "The request body is not in a supported format.";
    case 431: return "The request's header fields are larger than this server takes.";
    case 500: return "The server met an internal error and could not complete the request.";
    case 501: return "The request body is coded in a way this server does not read.";
    // Also covers statuses that have a title of their own, such as 403, 409, 412, 416 and 503.
    default: return "The request could not be completed.";
  }
}

}  // namespace

void fill_error_page(HttpReply& reply) {
  // The 412 and 416 replies of file_reply carry no file part and so get a page here; its 304 is
  // below 400 and stays empty.
  if (reply.status < 400 || !reply.body.empty() || reply.file_part || reply.chunked ||
      reply.deferred) {
    return;
  }
  const std::string title = std::to_string(reply.status) + " " + status_title(reply.status);
  // Only the number and fixed strings go into the page, so nothing needs HTML escaping.
  reply.body = "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" +
               title + "</title></head>\n<body>\n<h1>" + status_title(reply.status) +
               "</h1>\n<p>" + status_explanation(reply.status) + "</p>\n</body>\n</html>\n";
  // Replaces a Content-Type set earlier, since the body is now this page.
  reply.headers.set("Content-Type", "text/html; charset=utf-8");
}

HttpReply HttpReply::with_status(int status) {
  HttpReply reply;
  reply.status = status;
  return reply;
}

}  // namespace kalvoro
