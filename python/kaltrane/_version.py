"""The package's version, which is the version of the library it is made for."""
__version__ = "1.2.0"
