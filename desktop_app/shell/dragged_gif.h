#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "conversion/tasks.h"

namespace kalvoro {

// The task whose GIF text names by the page's address of it: origin ("http://127.0.0.1:<port>")
// + "/result/" + the task id, as the page shows a finished task's GIF (the first such address in
// text, which may be a URI list, a URL with its title, plain text or HTML). Nothing when there
// is none.
std::optional<std::string> result_task_in(std::string_view text, std::string_view origin);

// The file: URI of the GIF that the page's drag names so (see result_task_in), for a task that
// has made it and a file that is still there (a relative output path is the working folder's);
// "" for any other drag, which keeps what the page gave it.
std::string dragged_gif_uri(std::string_view text, std::string_view origin,
                            const TaskTable& tasks_db);

}  // namespace kalvoro
