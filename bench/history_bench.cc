// Loads and saves a task history of N tasks the way the app does at start and at close, and
// prints the seconds each took: bench/history_bench.sh drives it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "conversion/tasks.h"
#include "platform/atomic_file.h"
#include "platform/json_forms.h"
#include "platform/log.h"
#include "shell/history.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: history_bench TASKS FOLDER\n");
    return 2;
  }
  const long tasks = std::atol(argv[1]);
  const std::filesystem::path folder = argv[2];
  const std::filesystem::path db_file = folder / "tasks_db.json";
  kalvoro::setup_logging(false, folder / "app.log");
  {
    // A history as runs leave it: finished tasks, some failed, in the written form.
    kalvoro::TaskTable written;
    for (long i = 0; i < tasks; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "%08lx-0000-4000-8000-%012lx", i, i * 7919);
      written.insert(id, "outputs/clip " + std::to_string(i) + ".gif");
      if (i % 10 == 0) {
        written.finish_with_failure(id, "変換エラー (FFmpeg)。詳細はログファイルを確認してください。");
      } else {
        written.finish_with_success(id, "outputs/clip " + std::to_string(i) + ".gif");
      }
    }
    kalvoro::write_file_atomically(db_file, kalvoro::history_file_text(written.copy_all()));
  }
  kalvoro::TaskTable table;
  const auto load_start = std::chrono::steady_clock::now();
  kalvoro::load_tasks_on_startup(table, db_file);
  const double load = seconds_since(load_start);
  const auto save_start = std::chrono::steady_clock::now();
  kalvoro::save_tasks_on_close(table, db_file);
  const double save = seconds_since(save_start);
  std::printf("%ld tasks (%.1f MB): load %.3f s, save %.3f s, table %zu\n", tasks,
              static_cast<double>(std::filesystem::file_size(db_file)) / 1e6, load, save,
              table.copy_all().size());
  return table.copy_all().size() == static_cast<std::size_t>(tasks) ? 0 : 1;
}
