# Writes the bash, zsh and fish completion scripts by running the built
# binary, under the file names each shell looks for.
#   cmake -DQUARN=<built quarn> -DOUTPUT_DIR=<directory> -P WriteCompletions.cmake
file(MAKE_DIRECTORY "${OUTPUT_DIR}")
foreach(pair IN ITEMS "bash=quarn" "zsh=_quarn" "fish=quarn.fish")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 shell)
  list(GET pair 1 name)
  execute_process(COMMAND "${QUARN}" completion ${shell}
                  OUTPUT_FILE "${OUTPUT_DIR}/${name}.new"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "quarn completion ${shell}: ${status}")
  endif()
  file(RENAME "${OUTPUT_DIR}/${name}.new" "${OUTPUT_DIR}/${name}")
endforeach()
