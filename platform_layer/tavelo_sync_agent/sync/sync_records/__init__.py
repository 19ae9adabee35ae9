"""The sync record of one item and sync iteration."""
