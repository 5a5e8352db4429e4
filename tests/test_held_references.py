"""Objects that hold a caller's object release it: when the process ends with
both alive, and when the two form a cycle that only the garbage collector can
break. Each case runs in a process of its own, which must end without
nanobind's "leaked" report on stderr."""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import gc, sys, tempfile
from tarvoline_mcp.brisol.embedding import RemoteEmbeddingClient

class Client(RemoteEmbeddingClient):
    '''A caller's own embedding client.'''

class Owner:
    '''A caller's own store or collaborator.'''

ROOT = tempfile.mkdtemp()
CLIENT, OWNER = Client(), Owner()
"""

# name -> code that makes `holder`, an object holding CLIENT or OWNER.
HOLDERS = {
    "LocalEmbedbank": """
        from tarvoline_mcp.brisol.embedbank import LocalEmbedbank
        holder = LocalEmbedbank(ROOT, embedding_client=CLIENT)
    """,
    "Sourceembedbank": """
        from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank
        holder = Sourceembedbank(ROOT, embedding_client=CLIENT)
    """,
    "Sourceintake": """
        from tarvoline_mcp.brisol_coding.sourceintake import Sourceintake
        holder = Sourceintake(OWNER, OWNER, embedding_client=CLIENT)
    """,
    "Sourceblender": """
        from tarvoline_mcp.brisol_coding.sourceblender import Sourceblender
        holder = Sourceblender(OWNER, OWNER, embedding_client=CLIENT)
    """,
    "Sourceatlas": """
        from tarvoline_mcp.brisol_coding.sourceatlas import Sourceatlas
        holder = Sourceatlas(OWNER)
    """,
    "Sourcedesk": """
        from tarvoline_mcp.brisol_coding import sourcedesk
        sourcedesk.Sourceblender = lambda store, bank: OWNER
        holder = sourcedesk.Sourcedesk(ROOT)
    """,
    "Blendfinder": """
        from tarvoline_mcp.brisol.blendfinder import Blendfinder
        holder = Blendfinder(embedbank=OWNER)
    """,
    "LocalFolderatlas": """
        from tarvoline_mcp.brisol.folderatlas import LocalFolderatlas
        holder = LocalFolderatlas(OWNER)
    """,
    "Recallsteward": """
        from tarvoline_mcp.brisol.recallsteward import Recallsteward
        holder = Recallsteward(ROOT)
        holder.fs = OWNER
    """,
    "FlowNode": """
        from tarvoline_mcp.brisol_coding.flowsketch import FlowNode
        holder = FlowNode("start", "n", 0, [OWNER])
    """,
}

ENDINGS = {
    "alive at exit": "CLIENT.holder = OWNER.holder = holder\n",
    "cycle collected": "CLIENT.holder = OWNER.holder = holder\ndel holder, CLIENT, OWNER\ngc.collect()\n",
}


@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS.keys())
@pytest.mark.parametrize("holder", HOLDERS.values(), ids=HOLDERS.keys())
def test_a_held_object_is_released(holder, ending):
    code = PRELUDE + textwrap.dedent(holder) + ending + "print('done')\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "done\n"
    assert [line for line in done.stderr.splitlines() if "leaked" in line] == []
