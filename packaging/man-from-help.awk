# Turns a program's --help text into a man page (roff).
#
# awk -v name=retrace -v version=0.1 -v date=2024-01-31 -f man-from-help.awk EXTRA.roff HELP.txt
#
# EXTRA.roff holds hand-written sections, each opened by a ".SH TITLE" line. A section whose
# title is also one the help text makes (e.g. EXIT STATUS) is put at the end of that one; the
# others follow the generated sections, in their order.
#
# The help text is read in blocks separated by blank lines:
#   "usage: NAME ARGS" and the lines under it   SYNOPSIS and the start of DESCRIPTION; the line
#                                              under it is also NAME's summary
#   a block of "  --option ARG   text" entries  OPTIONS; deeper-indented lines continue an entry,
#                                              and an "e.g. ..." part becomes its example line
#   "Title:" alone, then "  term   text" lines  a section TITLE with one entry per term
#   "Exit codes: text"                          EXIT STATUS (any "Title: text" makes TITLE)
#                                              (a Title is one or two words)
#   any other block                             a DESCRIPTION paragraph
# Whatever does not fit these shapes stops the run, so a change of layout is seen.

function fail(message) {
  printf "man-from-help: %s: %s\n", name, message > "/dev/stderr"
  failed = 1
  exit 1
}

# Text for roff: backslashes and hyphens escaped, a leading dot or quote made literal.
function esc(s,    out, i, c) {
  out = ""
  for (i = 1; i <= length(s); ++i) {
    c = substr(s, i, 1)
    if (c == "\\") out = out "\\e"
    else if (c == "-") out = out "\\-"
    else out = out c
  }
  if (out ~ /^[.']/) out = "\\&" out
  return out
}

function trim(s) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  return s
}

# Runs of spaces (the help's column layout) are one space in running text.
function squeeze(s) {
  gsub(/  +/, " ", s)
  return s
}

function emit(line) {
  body = body line "\n"
}

# An option as written: the option in bold, its argument in italics.
function form_roff(form,    n, parts, i, out) {
  n = split(form, parts, " ")
  out = "\\fB" esc(parts[1]) "\\fR"
  for (i = 2; i <= n; ++i) out = out " \\fI" esc(parts[i]) "\\fR"
  return out
}

# Adds a line of an entry's text, taking its "e.g. ..." part as an example.
function entry_text(text,    at) {
  text = trim(text)
  at = index(text, "e.g. ")
  if (at == 1 || (at > 1 && substr(text, at - 1, 1) == " ")) {
    entry_examples[++entry_example_count] = trim(substr(text, at + 5))
    text = trim(substr(text, 1, at - 1))
  }
  if (text != "") entry_lines[++entry_line_count] = squeeze(text)
}

function entry_start(term_roff, rest) {
  entry_flush()
  entry_term = term_roff
  entry_line_count = 0
  entry_example_count = 0
  entry_text(rest)
}

function entry_flush(    i) {
  if (entry_term == "") return
  emit(".TP")
  emit(entry_term)
  for (i = 1; i <= entry_line_count; ++i) emit(esc(entry_lines[i]))
  for (i = 1; i <= entry_example_count; ++i) {
    if (entry_line_count > 0 || i > 1) emit(".br")
    emit("e.g.\\& \\f(CR" esc(entry_examples[i]) "\\fR")
  }
  entry_term = ""
}

# "  term   text": the term, then the text after the first run of two or more spaces.
function split_entry(line) {
  line = substr(line, 3)
  if (match(line, /  +/)) {
    split_term = substr(line, 1, RSTART - 1)
    split_rest = substr(line, RSTART + RLENGTH)
  } else {
    split_term = line
    split_rest = ""
  }
}

# Ends the open section with the hand-written text kept for it.
function section_close() {
  entry_flush()
  if (open_section != "" && (open_section in extra_text)) {
    body = body extra_text[open_section]
    delete extra_text[open_section]
  }
  open_section = ""
}

function block_flush(    i, line, first, title, text, at) {
  if (block_count == 0) return
  first = block[1]
  if (first ~ /^usage: /) {
    line = substr(first, 8)
    if (index(line, name) != 1 || (length(line) > length(name) && substr(line, length(name) + 1, 1) != " "))
      fail("the usage line names another program: " first)
    synopsis = "\\fB" esc(name) "\\fR " esc(trim(substr(line, length(name) + 1)))
    for (i = 2; i <= block_count; ++i) description = description esc(squeeze(trim(block[i]))) "\n"
    # NAME's line: the help's first sentence, as "name \- does this".
    summary = trim(block[2])
    sub(/\.$/, "", summary)
    summary = tolower(substr(summary, 1, 1)) substr(summary, 2)
    saw_usage = 1
  } else if (first ~ /^  -/) {
    saw_options = 1
    options_body_start()
    for (i = 1; i <= block_count; ++i) {
      line = block[i]
      if (line ~ /^  -/) {
        split_entry(line)
        entry_start(form_roff(split_term), split_rest)
      } else if (line ~ /^   /) {
        entry_text(line)
      } else {
        fail("an option line of another shape: " line)
      }
    }
    options_body_end()
  } else if (first ~ /^[A-Z][a-z]+( [a-z]+)?:$/) {
    title = toupper(substr(first, 1, length(first) - 1))
    sections_body_start(title)
    for (i = 2; i <= block_count; ++i) {
      line = block[i]
      if (line ~ /^  [^ ]/) {
        split_entry(line)
        entry_start("\\fB" esc(split_term) "\\fR", split_rest)
      } else if (line ~ /^   /) {
        entry_text(line)
      } else {
        fail("a line of another shape under " first ": " line)
      }
    }
    entry_flush()
  } else if (first ~ /^[A-Z][a-z]+( [a-z]+)?: [^ ]/) {
    at = index(first, ": ")
    title = toupper(substr(first, 1, at - 1))
    if (title == "EXIT CODES") title = "EXIT STATUS"
    sections_body_start(title)
    text = trim(substr(first, at + 2))
    text = esc(squeeze(toupper(substr(text, 1, 1)) substr(text, 2))) "\n"
    for (i = 2; i <= block_count; ++i) text = text esc(squeeze(trim(block[i]))) "\n"
    body = body text
  } else {
    text = ""
    for (i = 1; i <= block_count; ++i) text = text esc(squeeze(trim(block[i]))) "\n"
    description = description ".PP\n" text
  }
  block_count = 0
}

# The options (from one block or more) go into their own buffer: they are printed after the
# whole DESCRIPTION.
function options_body_start() {
  section_close()
  saved_body = body
  body = options
}

function options_body_end() {
  entry_flush()
  options = body
  body = saved_body
}

function sections_body_start(title) {
  section_close()
  if (title in made) fail("two sections called " title)
  made[title] = 1
  emit(".SH " title)
  open_section = title
}

FILENAME == ARGV[1] {
  # The hand-written sections.
  if ($0 ~ /^\.SH /) {
    extra_title = substr($0, 5)
    gsub(/"/, "", extra_title)
    extra_order[++extra_count] = extra_title
    extra_text[extra_title] = ""
  } else if (extra_title != "") {
    extra_text[extra_title] = extra_text[extra_title] $0 "\n"
  } else if ($0 !~ /^\.\\"/ && $0 != "") {
    fail("hand-written text before its first .SH line: " $0)
  }
  next
}

{
  if (index($0, "\t")) fail("a tab in the help text")
  if ($0 ~ /^[ ]*$/) block_flush()
  else block[++block_count] = $0
}

END {
  if (failed) exit 1
  block_flush()
  section_close()
  if (!saw_usage) fail("no usage line")
  if (!saw_options) fail("no options")
  if (summary == "") fail("no line under the usage line")
  if ("OPTIONS" in extra_text) {
    options = options extra_text["OPTIONS"]
    delete extra_text["OPTIONS"]
  }
  printf ".\\\" Made from %s --help at build time; the hand-written sections are in packaging/man/.\n", name
  printf ".TH %s 1 \"%s\" \"%s %s\" \"User Commands\"\n", toupper(esc(name)), date, esc(name), version
  printf ".nh\n"
  printf ".SH NAME\n%s \\- %s\n", esc(name), esc(summary)
  printf ".SH SYNOPSIS\n%s\n", synopsis
  printf ".SH DESCRIPTION\n%s", description
  printf ".SH OPTIONS\n%s", options
  printf "%s", body
  for (i = 1; i <= extra_count; ++i) {
    if (extra_order[i] in extra_text) printf ".SH %s\n%s", extra_order[i], extra_text[extra_order[i]]
  }
}
