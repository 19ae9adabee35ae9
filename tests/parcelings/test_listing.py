"""Listing a source's items: filters, sort keys, paging and the phrase search."""

import pytest

from parcelings_support import add_items, make_source
from tavelo_sync_agent.crud.parcelings import OrderDirection, SyncItemSortKey, crud_parcelings


@pytest.fixture
async def source_id(session):
    return await make_source(session)


async def listed(session, source_id, **arguments):
    return [item.id for item in await crud_parcelings.list_parcelings(session, source_id, **arguments)]


async def test_defaults_give_the_first_hundred_by_id_without_sync_records(session, source_id):
    ids = await add_items(session, source_id, *({"syncPriority": -i, "sync_record": {"n": i}} for i in range(150)))
    other = await make_source(session, name="other")
    await add_items(session, other, {})
    items = await crud_parcelings.list_parcelings(session, source_id)
    assert [item.id for item in items] == ids[:100]
    assert all(item.sync_record is None for item in items)
    assert await listed(session, 999) == []


@pytest.mark.parametrize(
    "paging, page",
    [({"offset": -5}, slice(0, 100)), ({"offset": 140}, slice(140, 150)), ({"limit": 0}, slice(0, 0)),
     ({"limit": -1}, slice(0, 0)), ({"offset": 3, "limit": 2}, slice(3, 5))],
)
async def test_paging(session, source_id, paging, page):
    ids = await add_items(session, source_id, *({} for _ in range(150)))
    assert await listed(session, source_id, **paging) == ids[page]


PRIORITIES = [3.0, 1.0, 2.0]


@pytest.mark.parametrize(
    "order_by, order_direction, positions",
    [
        (SyncItemSortKey.syncpriority, OrderDirection.desc, [0, 2, 1]),
        ("syncpriority", "desc", [0, 2, 1]),
        ("syncpriority", None, [1, 2, 0]),
        (SyncItemSortKey.attempts, "asc", [2, 1, 0]),
        ("id", "desc", [2, 1, 0]),
        ("syncPriority", "DESC", [0, 1, 2]),  # neither is a member's value
        (None, None, [0, 1, 2]),
    ],
)
async def test_sort_keys_and_directions(session, source_id, order_by, order_direction, positions):
    ids = await add_items(session, source_id, *({"syncPriority": p, "attempts": 3 - i} for i, p in enumerate(PRIORITIES)))
    assert await listed(session, source_id, order_by=order_by, order_direction=order_direction) == [ids[i] for i in positions]


async def test_sort_by_last_update(session, source_id):
    first, second = await add_items(session, source_id, {}, {})
    await crud_parcelings.update_sync_item(session, first, attempts=1)
    assert await listed(session, source_id, order_by="last_update", order_direction="desc") == [first, second]


ITEMS = [
    {"dataIdentifier": "a", "synchronized": True, "hasPriority": True, "scopeIdentifier": "s"},
    {"dataIdentifier": "b", "synchronized": False, "hasPriority": True, "scopeIdentifier": "S"},
    {"dataIdentifier": "c", "synchronized": False, "hasPriority": False, "scopeIdentifier": None},
    {"dataIdentifier": "d", "synchronized": False, "hasPriority": True, "scopeIdentifier": "s"},
]


@pytest.mark.parametrize(
    "filters, names",
    [
        ({"is_synchronized": False, "has_priority": True}, ["b", "d"]),
        ({"is_synchronized": True}, ["a"]),
        ({"has_priority": False}, ["c"]),
        ({"scope_identifier": "s"}, ["a", "d"]),
        ({"scope_identifier": ""}, []),
    ],
)
async def test_filters(session, source_id, filters, names):
    await add_items(session, source_id, *ITEMS)
    items = await crud_parcelings.list_parcelings(session, source_id, **filters)
    assert [item.dataIdentifier for item in items] == names


PATHS = ["site/alpha/run1.nc", "site/beta/run2.nc", "other/alpha.nc", 'quoted "name"/or/near.nc',
         "with:colon/and (parens).nc"]


@pytest.mark.parametrize(
    "query, names",
    [
        (None, PATHS),
        ("", PATHS),
        ("   ", PATHS),
        ("alpha", ["site/alpha/run1.nc", "other/alpha.nc"]),
        ("site\\alpha", ["site/alpha/run1.nc"]),  # a Windows separator searches as a slash
        ("  beta  ", ["site/beta/run2.nc"]),
        ('"name"', ['quoted "name"/or/near.nc']),
        ("alpha OR beta", []),
        ("or NEAR", ['quoted "name"/or/near.nc']),
        ("with:colon", ["with:colon/and (parens).nc"]),
        ("(parens)", ["with:colon/and (parens).nc"]),
        ("dataIdentifier:alpha", []),
        ('"', []),
        ("()", []),
        ("NEAR(", ['quoted "name"/or/near.nc']),  # the word "near", nothing else
        ("((", []),
        ("*", []),
        ("site\x00alpha", ["site/alpha/run1.nc"]),  # a NUL separates words, as the tokenizer reads it
        ("\x00", []),
    ],
)
async def test_search_takes_the_text_as_one_phrase(session, source_id, query, names):
    await add_items(session, source_id, *({"dataIdentifier": path} for path in PATHS))
    items = await crud_parcelings.list_parcelings(session, source_id, query=query)
    assert [item.dataIdentifier for item in items] == names


@pytest.mark.parametrize(
    "query, phrase",
    [("a\\b", '"a/b"'), ('say "hi"', '"say ""hi"""'), (" pad ", '" pad "')],
)
async def test_search_binds_the_phrase(session, source_id, statements, query, phrase):
    statements.clear()
    await crud_parcelings.list_parcelings(session, source_id, query=query)
    ((sql, parameters),) = statements.of("SELECT")
    assert "parcelings_fts MATCH ?" in sql and phrase in parameters
    assert "sync_record" not in sql.split("FROM")[0]


async def test_search_combines_with_filters_and_sort(session, source_id):
    await add_items(session, source_id,
                    {"dataIdentifier": "x/alpha1", "syncPriority": 1.0},
                    {"dataIdentifier": "x/alpha2", "syncPriority": 2.0, "synchronized": True},
                    {"dataIdentifier": "x/alpha3", "syncPriority": 3.0})
    items = await crud_parcelings.list_parcelings(session, source_id, is_synchronized=False, query="alpha3 ",
                                                  order_by="syncpriority", order_direction="desc")
    assert [item.dataIdentifier for item in items] == ["x/alpha3"]
    items = await crud_parcelings.list_parcelings(session, source_id, is_synchronized=False, query="x",
                                                  order_by="syncpriority", order_direction="desc")
    assert [item.dataIdentifier for item in items] == ["x/alpha3", "x/alpha1"]
