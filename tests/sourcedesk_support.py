"""A small project and a coding facade over it, for the sourcedesk tests.

The project has imports, calls, a class with methods, an import cycle
(service <-> views), a route and a markdown file. Tests work in the project
folder and index it by relative paths, as an MCP server would.
"""

import hashlib
import json

import pytest

from tarvoline_mcp.brisol_coding import sourceembedbank
from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk

AGENT = "dev"

PROJECT = {
    "models.py": (
        "import json\n"
        "\n"
        "\n"
        "class Store:\n"
        "    def save(self, record):\n"
        "        return self.write(record)\n"
        "\n"
        "    def write(self, record):\n"
        "        return json.dumps(record)\n"
        "\n"
        "    def load(self, key, default):\n"
        "        return key\n"
    ),
    "service.py": (
        "import models\n"
        "import views\n"
        "\n"
        "\n"
        "def handle(request):\n"
        "    store = models.Store()\n"
        "    return store.save(request)\n"
    ),
    "views.py": (
        "import service\n"
        "\n"
        "\n"
        "@app.route('/api/users')\n"
        "def list_users(limit):\n"
        "    return service.handle(limit)\n"
    ),
    "README.md": "# Demo\n\nA tiny project for the facade.\n",
}
PY_FILES = ["models.py", "service.py", "views.py"]


def write_project(folder, files=PROJECT):
    for name, text in files.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class CountingClient:
    """The default embedding client, with every text it embeds recorded."""

    def __init__(self, inner):
        self.inner = inner
        self.embedded = []

    def embed(self, text):
        self.embedded.append(text)
        return self.inner.embed(text)

    def embed_batch(self, texts):
        self.embedded.extend(texts)
        return self.inner.embed_batch(texts)

    def __getattr__(self, name):
        return getattr(self.inner, name)


@pytest.fixture
def project(tmp_path, monkeypatch):
    """The project written into a fresh working folder."""
    monkeypatch.chdir(tmp_path)
    write_project(tmp_path)
    return tmp_path


@pytest.fixture
def desk(project):
    return Sourcedesk(str(project / ".cache"))


@pytest.fixture
def indexed(desk):
    for name in PY_FILES + ["README.md"]:
        assert "message" in desk.index_file(AGENT, name)
    return desk


@pytest.fixture
def counting(project, monkeypatch):
    """A facade whose embedding client counts what it embeds."""
    real = sourceembedbank.get_embedding_client
    clients = []

    def factory(**kwargs):
        clients.append(CountingClient(real(**kwargs)))
        return clients[-1]

    monkeypatch.setattr(sourceembedbank, "get_embedding_client", factory)
    desk = Sourcedesk(str(project / ".cache"))
    return desk, clients[0]


def contexts(desk, agent=AGENT):
    return desk.store._load_agent_data(agent, "file_contexts")


def vectors(desk, agent=AGENT):
    path = desk.store.root_path / "agents" / agent / "vectors.json"
    return json.loads(path.read_text()) if path.exists() else {}


def chunk(name, content, kind="function", start=1, **extra):
    """A code chunk record as a caller that cuts its own chunks hands it over."""
    record = {
        "hash_id": hashlib.sha256(" ".join(content.split()).encode()).hexdigest(),
        "content": content,
        "type": kind,
        "name": name,
        "start_line": start,
        "end_line": start,
        "language": "python",
        "token_count": len(content) // 4,
    }
    record.update(extra)
    return record
