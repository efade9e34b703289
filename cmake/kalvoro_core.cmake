# What kalvoro_core is made of and how it is compiled, for the platform being built for; the
# build and the Windows compile check (tests/windows) both take it from here.

set(KALVORO_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/../desktop_app")
cmake_path(NORMAL_PATH KALVORO_SOURCE_DIR)

# Everything of cli/, shell/, service/, http/, conversion/ and platform/ but the window toolkit's file and the other
# platform's: *_win32.cc on Windows, *_posix.cc elsewhere.
function(kalvoro_core_sources out_var)
  file(GLOB sources CONFIGURE_DEPENDS ${KALVORO_SOURCE_DIR}/shell/*.cc ${KALVORO_SOURCE_DIR}/cli/*.cc
    ${KALVORO_SOURCE_DIR}/service/*.cc ${KALVORO_SOURCE_DIR}/http/*.cc
    ${KALVORO_SOURCE_DIR}/conversion/*.cc ${KALVORO_SOURCE_DIR}/platform/*.cc)
  list(FILTER sources EXCLUDE REGEX "_gtk\\.cc$")
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cc$")
  else()
    list(FILTER sources EXCLUDE REGEX "_win32\\.cc$")
  endif()
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()

# Include folder, warnings, definitions and system libraries of target (the core, or the check's
# objects); those that the programs need too are public.
function(kalvoro_core_settings target)
  target_include_directories(${target} PUBLIC ${KALVORO_SOURCE_DIR})
  # GCC 12 wrongly reports overlapping copies in "literal" + std::string at -O2 (GCC bug 105651).
  target_compile_options(${target} PUBLIC -Wall -Wextra
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
  # A development run takes its resources from the source tree (see README: packaged builds).
  target_compile_definitions(${target} PRIVATE
    KALVORO_SOURCE_RESOURCE_DIR="${KALVORO_SOURCE_DIR}")
  if(WIN32)
    # Asio builds for the Windows version it is told (10 here) and needs Winsock; the folder
    # opener and the home folder need the shell's functions.
    target_compile_definitions(${target} PUBLIC _WIN32_WINNT=0x0A00)
    target_link_libraries(${target} PUBLIC ws2_32 mswsock shell32 ole32 uuid)
    if(MINGW)
      # Beast's templates give the server's object file more sections than plain COFF holds.
      target_compile_options(${target} PRIVATE -Wa,-mbig-obj)
    endif()
  else()
    # Boost.Stacktrace captures logged traces; GCC's libbacktrace names their functions and lines.
    target_link_libraries(${target} PUBLIC backtrace)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # libbacktrace's header lies among GCC's own compiler headers, which no other compiler may
      # see (the fuzz build's clang++): that one header is linked into a folder of its own.
      execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE gcc_include_dir
        OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
      set(header_dir ${CMAKE_BINARY_DIR}/backtrace_header)
      file(MAKE_DIRECTORY ${header_dir})
      file(CREATE_LINK ${gcc_include_dir}/backtrace.h ${header_dir}/backtrace.h SYMBOLIC)
      target_include_directories(${target} SYSTEM PRIVATE ${header_dir})
    endif()
  endif()
endfunction()
