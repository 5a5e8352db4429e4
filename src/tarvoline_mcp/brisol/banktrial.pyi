"""
Test script for Brisol Local Vector Storage Engine

Tests:
1. Remote embedding client
2. Local vector store
3. Hybrid search
4. Integration with memory store
"""

import os as os
import sys as sys
from pathlib import Path as Path

from tarvoline_mcp.brisol.recallbank import LocalRecallbank as LocalRecallbank

brisol_path: Path
TEST_AGENT_ID: str

def test_recallbank_with_vectors() -> LocalRecallbank:
    """Test the memory store with vector search capabilities."""

def test_keyword_search(store: LocalRecallbank) -> None:
    """Test keyword-based search."""

def test_hybrid_search(store: LocalRecallbank) -> None:
    """Test hybrid search combining semantic and keyword."""

def test_vector_stats(store: LocalRecallbank) -> None:
    """Test vector statistics."""

def cleanup_test_data() -> None:
    """Clean up test data."""

def main() -> None: ...
