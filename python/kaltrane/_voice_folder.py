"""Saved voices: the user voice folder the binding registers by default."""
import os


def default_voices_dir():
    """$XDG_DATA_HOME/kaltrane/voices (an absolute XDG_DATA_HOME only), else
    ~/.local/share/kaltrane/voices: the folder the command-line tool uses too."""
    xdg = os.environ.get("XDG_DATA_HOME", "")
    if xdg.startswith("/"):
        return os.path.join(xdg, "kaltrane", "voices")
    return os.path.join(os.path.expanduser("~"), ".local", "share", "kaltrane", "voices")
