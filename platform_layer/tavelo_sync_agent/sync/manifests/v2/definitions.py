"""Constants of the version 2 dataset layout."""

# A folder holding a file of this name is a dataset.
ZN_DATASET_INFO_FILE = "tavelo_dataset.json"
