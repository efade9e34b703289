#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "http/http_message.h"

namespace kalvoro {

// The service's error replies. Each has one row in the table of messages: its English text, as
// the reply carries it, and the Japanese the page shows instead.
enum class ServiceError : std::size_t {
  InvalidJson,
  InputNotGiven,
  InvalidParameterType,
  NoVideo,
  NoVideoInformation,
  DurationNotPositive,
  OutputFolderNotWritable,
  OutputNameTaken,
  NoFreeName,
  EstimateFailed,
  FileNotFoundOrDeleted,
  FileNotFound,
  NotMp4,
  CannotSendFile,
  PreviewFailed,
  ResultNotFound,
  DesktopOnly,
  InvalidPath,
  FolderNotFound,
  CannotOpenFolder,
  TaskAlreadyFinished,
  CannotCancel,
  ForbiddenHost,
  Forbidden,  // last: the table's length is checked by it
};

// The English text of error.
const char* english_text(ServiceError error);

// The JSON error reply {"error": the English text of error} with status.
HttpReply service_error_reply(int status, ServiceError error);

// The whole table as the page reads it: {English text: Japanese text}, in the order above.
nlohmann::ordered_json messages_for_page();

}  // namespace kalvoro
