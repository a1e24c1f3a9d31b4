"""The command line of the end-to-end test scripts: the programs and folders they use, each
given as --NAME PATH, and whatever unittest takes after them."""

import argparse
import os


def parse_paths(required, optional=(), extra=None):
    """(arguments, the rest for unittest.main): every --NAME PATH of required and optional
    made absolute (a dash in NAME is an underscore in the arguments); extra(parser) adds
    options of the script's own."""
    parser = argparse.ArgumentParser()
    for name in required:
        parser.add_argument("--" + name, required=True)
    for name in optional:
        parser.add_argument("--" + name)
    if extra:
        extra(parser)
    args, rest = parser.parse_known_args()
    for name in list(required) + list(optional):
        attr = name.replace("-", "_")
        if getattr(args, attr):
            setattr(args, attr, os.path.abspath(getattr(args, attr)))
    return args, rest
