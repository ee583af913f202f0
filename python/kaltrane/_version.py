"""The package's release, written by the build from its project version (CMakeLists.txt)."""
__version__ = "1.2.0"
