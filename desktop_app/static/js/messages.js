// The service's English error texts in Japanese. Pure: importable without a page.

// Each English text the service is known to answer with, and what the page says instead.
export const SERVICE_ERRORS = new Map([
  ['Invalid JSON request', 'リクエストの形式が正しくありません。'],
  ['Input file not found or path not provided', '動画ファイルが見つからないか、パスが指定されていません。'],
  ['Invalid parameter type', '設定の値の種類が正しくありません。'],
  ['Could not get video information.', '動画の情報を読み取れませんでした。'],
  ['Conversion duration must be positive.', '変換する長さが 0 秒です。開始と終了を確かめてください。'],
  ['File not found or already deleted.', 'ファイルが見つかりません。すでに削除された可能性があります。'],
  ['File not found', 'ファイルが見つかりません。'],
  ['Invalid file type. Only MP4 is supported.', 'この形式には対応していません。MP4 ファイルを選んでください。'],
  ['Could not send file. See logs for details.', 'ファイルを送れませんでした。詳しくはログを確認してください。'],
  ['Could not estimate the size. See logs for details.', 'サンプルの変換に失敗しました。詳しくはログを確認してください。'],
  ['This feature is only available in the desktop app.', 'この機能はデスクトップアプリでだけ使えます。'],
  ['Invalid path', 'パスが正しくありません。'],
  ['Could not open folder. See logs for details.', 'フォルダを開けませんでした。詳しくはログを確認してください。'],
  ['Result not found', '変換結果が見つかりません。'],
  ['Forbidden host', 'このアドレスからの接続は受け付けていません。'],
  ['Forbidden', 'この操作は許可されていません。'],
  ['Folder not found', 'フォルダが見つかりません。'],
  ['Another conversion is writing this file', '別の変換がこのファイルを書き込んでいます。ファイル名を変えてください。'],
  ['No free name for this file', '同じ名前のファイルが多すぎます。ファイル名を変えてください。'],
  ['Task already finished', 'この変換はもう終わっています。'],
  ['Internal server error. See logs for details.', 'サービスで予期しないエラーが起きました。詳しくはログを確認してください。'],
]);

// {text, original}: the Japanese text of a known message with the English it replaces, or an
// unknown message as it is with original "".
export function localizeError(message) {
  const text = SERVICE_ERRORS.get(message);
  return text === undefined ? { text: message, original: '' } : { text, original: message };
}

// The error of a task the user cancelled, as the service gives it.
export const CANCELLED_ERROR = '変換をキャンセルしました。';
