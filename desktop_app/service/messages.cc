/*
 * Keeps the wording of the service's error replies in one compile-time table, English beside
 * Japanese. A ServiceError is itself the index of its row, so a lookup needs no search, and the
 * static_asserts stop the build when rows and enumerators drift apart. Replies carry the English
 * text alone. The page receives the whole table as JSON and finds the Japanese by that English
 * text, which makes the English wording a key and not just prose.
 */
#include "service/messages.h"

#include <iterator>

#include "conversion/conversion_errors.h"
#include "http/json_reply.h"
#include "http/router.h"

namespace kalvoro {
namespace {

struct MessageRow {
  // Read only by the compile-time check; lookups go by the row's position.
  ServiceError error;
  // Must differ from row to row: as a key of messages_for_page(), a repeated text would keep one
  // entry, with the later row's Japanese.
  const char* english;
  const char* japanese;
};

// In the order of ServiceError.
constexpr MessageRow MESSAGES[] = {
    {ServiceError::InvalidJson, "Invalid JSON request", "リクエストの形式が正しくありません。"},
    {ServiceError::InputNotGiven, "Input file not found or path not provided",
     "動画ファイルが見つからないか、パスが指定されていません。"},
    {ServiceError::InvalidParameterType, "Invalid parameter type",
     "設定の値の種類が正しくありません。"},
    // The same Japanese text as the task's error for such a source.
    {ServiceError::NoVideo, NO_VIDEO_MESSAGE, NO_VIDEO_MESSAGE},
    {ServiceError::NoVideoInformation, "Could not get video information.",
     "動画の情報を読み取れませんでした。"},
    {ServiceError::DurationNotPositive, "Conversion duration must be positive.",
     "変換する長さが 0 秒です。開始と終了を確かめてください。"},
    {ServiceError::OutputFolderNotWritable, "Cannot write to the output folder",
     "保存先のフォルダに書き込めません"},
    {ServiceError::OutputNameTaken, "Another conversion is writing this file",
     "別の変換がこのファイルを書き込んでいます。ファイル名を変えてください。"},
    {ServiceError::NoFreeName, "No free name for this file",
     "同じ名前のファイルが多すぎます。ファイル名を変えてください。"},
    {ServiceError::EstimateFailed, "Could not estimate the size. See logs for details.",
     "サンプルの変換に失敗しました。詳しくはログを確認してください。"},
    {ServiceError::FileNotFoundOrDeleted, "File not found or already deleted.",
     "ファイルが見つかりません。すでに削除された可能性があります。"},
    {ServiceError::FileNotFound, "File not found", "ファイルが見つかりません。"},
    {ServiceError::NotMp4, "Invalid file type. Only MP4 is supported.",
     "この形式には対応していません。MP4 ファイルを選んでください。"},
    {ServiceError::CannotSendFile, "Could not send file. See logs for details.",
     "ファイルを送れませんでした。詳しくはログを確認してください。"},
    {ServiceError::PreviewFailed, "Could not make a preview of this video. See logs for details.",
     "プレビューを作れませんでした。詳しくはログを確認してください。"},
    {ServiceError::ResultNotFound, "Result not found", "変換結果が見つかりません。"},
    {ServiceError::DesktopOnly, "This feature is only available in the desktop app.",
     "この機能はデスクトップアプリでだけ使えます。"},
    {ServiceError::InvalidPath, "Invalid path", "パスが正しくありません。"},
    {ServiceError::FolderNotFound, "Folder not found", "フォルダが見つかりません。"},
    {ServiceError::CannotOpenFolder, "Could not open folder. See logs for details.",
     "フォルダを開けませんでした。詳しくはログを確認してください。"},
    {ServiceError::TaskAlreadyFinished, "Task already finished", "この変換はもう終わっています。"},
    {ServiceError::CannotCancel, "Could not cancel the task. See logs for details.",
     "キャンセルできませんでした。詳しくはログを確認してください。"},
    {ServiceError::ForbiddenHost, "Forbidden host",
     "このアドレスからの接続は受け付けていません。"},
    {ServiceError::Forbidden, "Forbidden", "この操作は許可されていません。"},
};

// Compares each row's error with its own position: NoVideo has the value 3 and must sit in row 3.
// Two swapped rows fail at the first of them.
constexpr bool rows_follow_the_errors() {
  for (std::size_t i = 0; i < std::size(MESSAGES); ++i) {
    if (static_cast<std::size_t>(MESSAGES[i].error) != i) return false;
  }
  return true;
}
static_assert(rows_follow_the_errors(), "one row per ServiceError, in its order");
// The order check alone would pass a table that stops early. Forbidden has the value 23, so 24
// rows are needed; an enumerator added after it must be named here instead.
static_assert(std::size(MESSAGES) == static_cast<std::size_t>(ServiceError::Forbidden) + 1,
              "a row for the last ServiceError too");

// What the page says for the router's answer to a failure no route handled.
constexpr const char* UNHANDLED_FAILURE_JAPANESE =
    "サービスで予期しないエラーが起きました。詳しくはログを確認してください。";

}  // namespace

// The index is not checked at run time, so error must be one of the enumerators.
const char* english_text(ServiceError error) {
  return MESSAGES[static_cast<std::size_t>(error)].english;
}

HttpReply service_error_reply(int status, ServiceError error) {
  return error_reply(status, english_text(error));
}

nlohmann::ordered_json messages_for_page() {
  nlohmann::ordered_json table = nlohmann::ordered_json::object();
  for (const MessageRow& row : MESSAGES) table[row.english] = row.japanese;
  // This failure has no ServiceError and so no row; it is added last, under the text that serves
  // as its key.
  table[UNHANDLED_FAILURE_MESSAGE] = UNHANDLED_FAILURE_JAPANESE;
  return table;
}

}  // namespace kalvoro
