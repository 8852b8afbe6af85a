# Run by CPack on the staged files before it makes the package: compresses every
# manual page with gzip -9n, as Debian packages carry them (-n keeps the name and
# time out of the file, so that the package is reproducible).
find_program(GZIP gzip REQUIRED)
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man*/*.[1-9]")
foreach(page IN LISTS pages)
    execute_process(COMMAND ${GZIP} -9nf ${page} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
