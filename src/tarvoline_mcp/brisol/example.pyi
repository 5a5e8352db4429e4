"""
Brisol Local - Example Usage

This script demonstrates the core features of the local AI context storage system.
"""

import json as json
import os as os
import sys as sys

from tarvoline_mcp.brisol.api import LocalAPI as LocalAPI

def main() -> None: ...
