# SPDX-License-Identifier: Apache-2.0
# Doxygen's input filter for the public headers: their comments are plain
# "//" comments written for people reading the header; this turns them into
# the comments Doxygen reads, without changing the headers.
#   - the licence line goes;
#   - the comment block that opens the file describes the file (@file);
#   - a comment line before a declaration documents it ("///");
#   - a comment after a member on its line documents that member ("///<");
#   - lines of dashes (section rules) go.
# The comments' own text is taken literally: backslashes, '@', '<' and '>'
# would otherwise start Doxygen commands and HTML tags.
function literal(text,    out, i, c) {
    out = ""
    for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c == "\\" || c == "@" || c == "<" || c == ">") out = out "\\"
        out = out c
    }
    return out
}
BEGIN { at_top = 1 }
/^\/\/ SPDX-License-Identifier:/ { print ""; next }
at_top && /^\/\/ ?/ {
    if (!opened) { print "/// @file"; opened = 1 }
    sub(/^\/\/ ?/, ""); print "/// " literal($0); next
}
{ at_top = 0 }
/^[ \t]*\/\/ *-+ *$/ { print ""; next }
/^[ \t]*\/\// {
    at = index($0, "//")
    print substr($0, 1, at - 1) "///" literal(substr($0, at + 2)); next
}
/[;,{] *\/\/ / {
    at = index($0, "//")
    print substr($0, 1, at - 1) "///< " literal(substr($0, at + 3)); next
}
{ print }
