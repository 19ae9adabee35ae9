"""Errors of the sync-item store."""


class SyncItemNotFoundError(Exception):
    def __init__(self, sync_item_id: int) -> None:
        # Kept in args so the error's representation names the item.
        self.sync_item_id = sync_item_id
        super().__init__(sync_item_id)

    def __str__(self) -> str:
        return f"Sync item with id {self.sync_item_id} not found"
