"""The embedding client layer: shared client, vectors, similarity, helpers."""

import math

import pytest

from tarvoline_mcp.brisol import embedding


@pytest.fixture
def client():
    return embedding.RemoteEmbeddingClient()


def norm(v):
    return math.sqrt(sum(x * x for x in v))


def test_factory_returns_one_shared_client(monkeypatch):
    monkeypatch.setattr(embedding, "_client", None)
    first = embedding.get_embedding_client(cache_path="/tmp/a/.embedding_cache")
    assert isinstance(first, embedding.RemoteEmbeddingClient)
    assert embedding.get_embedding_client(cache_path="/elsewhere") is first
    assert embedding.get_embedding_client() is first
    assert first.cache_path == "/tmp/a/.embedding_cache"
    monkeypatch.setattr(embedding, "_client", None)
    assert embedding.get_embedding_client() is not first


def test_module_offers_the_helpers():
    assert embedding.HAS_NUMPY is False
    v = embedding.create_vector([3, 4.0])
    assert v.tolist() == [3.0, 4.0] and v.data == [3.0, 4.0]
    assert list(v) == [3.0, 4.0] and len(v) == 2 and v[1] == 4.0
    assert embedding.vector_norm(v) == 5.0
    assert embedding.vector_dot(v, [1, 2]) == 11.0
    assert embedding.zeros_vector(3).tolist() == [0.0, 0.0, 0.0]
    assert len(embedding.zeros_vector()) == 384


def test_vectors_are_fixed_size_normalised_and_deterministic(client):
    text = "def parse_json(text):\n    return json.loads(text)"
    v = client.embed(text)
    assert client.dimension == 384
    assert isinstance(v, list) and len(v) == 384 and all(type(x) is float for x in v)
    assert norm(v) == pytest.approx(1.0, abs=1e-4)
    assert embedding.RemoteEmbeddingClient().embed(text) == v
    assert client.embed_batch([text, "other words"]) == [v, client.embed("other words")]
    assert client.embed_batch([]) == []


@pytest.mark.parametrize("text", ["", "   \n\t", "+-*/ () {}", "1 22 333", "line: self"])
def test_text_without_features_gives_zeros(client, text):
    v = client.embed(text)
    assert v == [0.0] * 384
    assert client.cosine_similarity(v, client.embed("anything at all")) == 0.0


SNIPPETS = {
    "json": "def parse_json_file(path):\n    with open(path) as f:\n        return json.load(f)",
    "email": "def send_email(recipient, subject, body):\n    smtp = smtplib.SMTP(host)\n    smtp.sendmail(sender, recipient, body)",
    "user": "class UserRepository:\n    def get_user_by_id(self, user_id):\n        return self.db.query('users').get(user_id)",
    "cache": "@lru_cache(maxsize=128)\ndef fibonacci(n):\n    return n if n < 2 else fibonacci(n - 1) + fibonacci(n - 2)",
}


@pytest.mark.parametrize(
    "query, expected",
    [
        ("parse a json file", "json"),
        ("how to send an email", "email"),
        ("getUserById", "user"),
        ("find user by id in the users table", "user"),
        ("cached fibonacci numbers", "cache"),
        ("JsonParser", "json"),
    ],
)
def test_related_texts_score_higher_than_unrelated(client, query, expected):
    q = client.embed(query)
    scores = {key: client.cosine_similarity(q, client.embed(text)) for key, text in SNIPPETS.items()}
    best = max(scores, key=scores.get)
    assert best == expected, scores
    assert all(scores[expected] > score for key, score in scores.items() if key != expected)


def test_identifier_pieces_meet_plain_words(client):
    pieces = client.cosine_similarity(client.embed("get_user_by_id"), client.embed("getUserById"))
    unrelated = client.cosine_similarity(client.embed("get_user_by_id"), client.embed("render_html_page"))
    assert pieces > 0.5 > unrelated


def test_non_ascii_text(client):
    v = client.embed("def größe_berechnen(maß): return maß * 2")
    assert norm(v) == pytest.approx(1.0, abs=1e-4)
    assert client.cosine_similarity(v, client.embed("größe berechnen")) > 0.3


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ([1.0, 0.0], [0.0, 1.0], 0.0),
        ([1, 1], (2, 2), pytest.approx(1.0)),
        ([1.0, 0.0], [-1.0, 0.0], -1.0),
        ([0.0, 0.0], [1.0, 2.0], 0.0),
    ],
)
def test_cosine_similarity_accepts_lists_tuples_and_vectors(client, a, b, expected):
    assert client.cosine_similarity(a, b) == expected
    assert client.cosine_similarity(embedding.create_vector(a), embedding.create_vector(b)) == expected


def test_cosine_similarity_of_different_lengths_is_an_error(client):
    with pytest.raises(ValueError, match="different lengths"):
        client.cosine_similarity([1.0], [1.0, 2.0])
    with pytest.raises(TypeError):
        client.cosine_similarity(["a"], [1.0])


def test_cache_holds_embedded_texts(client):
    assert len(client._cache) == 0
    client.embed("alpha beta")
    client.embed("alpha beta")
    client.embed("gamma")
    assert len(client._cache) == 2 and "gamma" in client._cache
    client._cache.clear()
    assert len(client._cache) == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.embed(5), "Argument 'text' has incorrect type (expected str, got int)"),
        (lambda c: c.embed_batch(["a", None]), "Argument 'texts' has incorrect type (expected str, got NoneType)"),
        (lambda c: embedding.RemoteEmbeddingClient(cache_path=1), "Argument 'cache_path' has incorrect type"),
    ],
)
def test_argument_types(client, call, message):
    with pytest.raises(TypeError) as info:
        call(client)
    assert str(info.value).startswith(message)
