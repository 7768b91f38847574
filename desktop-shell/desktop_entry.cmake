# Writes the desktop entry at install time, when the program's path is known:
# TESSURO_PROGRAM (the installed program), TESSURO_DESKTOP_ENTRY_IN and TESSURO_DESKTOP_ENTRY.
#
# Exec is a command line: an argument holding a reserved character goes in double quotes, with
# " ` $ and \ inside escaped by a backslash, and a literal % is written %%. Every value is then a
# string of the entry, whose own escapes (\\ \n \t \r) apply on top, so a backslash the quoting
# added is written \\.

function(tessuro_entry_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

set(tessuro_argument "${TESSURO_PROGRAM}")
if(tessuro_argument MATCHES "[ \t\n\"'\\\\><~|&;$*?#`()]")
  string(REPLACE "\\" "\\\\" tessuro_argument "${tessuro_argument}")
  string(REPLACE "\"" "\\\"" tessuro_argument "${tessuro_argument}")
  string(REPLACE "`" "\\`" tessuro_argument "${tessuro_argument}")
  string(REPLACE "$" "\\$" tessuro_argument "${tessuro_argument}")
  set(tessuro_argument "\"${tessuro_argument}\"")
endif()
string(REPLACE "%" "%%" tessuro_argument "${tessuro_argument}")
tessuro_entry_string(TESSURO_EXEC "${tessuro_argument}")
tessuro_entry_string(TESSURO_TRY_EXEC "${TESSURO_PROGRAM}")
configure_file("${TESSURO_DESKTOP_ENTRY_IN}" "${TESSURO_DESKTOP_ENTRY}" @ONLY)
