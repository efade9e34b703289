# Run by CPack on the staged package: the package depends on Debian's ffmpeg and recommends its
# gifsicle, so its tool links point into /usr/bin, wherever the building machine found its own.
foreach(tool ffmpeg ffprobe gifsicle)
  set(link "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/kalvoro/bin/${tool}")
  if(NOT IS_SYMLINK "${link}")
    message(FATAL_ERROR "the staged package lacks the link ${link}")
  endif()
  file(CREATE_LINK /usr/bin/${tool} "${link}" SYMBOLIC)
endforeach()
