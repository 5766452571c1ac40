# settings read by nobody: this shell reads no files of its own
PROMPT="# "
