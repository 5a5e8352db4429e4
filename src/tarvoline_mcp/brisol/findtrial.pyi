import os as os
import shutil as shutil
import sys as sys

from tarvoline_mcp.brisol.api import LocalAPI as LocalAPI

parent_dir: str
test_path: str
api: LocalAPI
results: dict
r: dict
