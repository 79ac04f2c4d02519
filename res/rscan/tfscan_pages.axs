# The wizard's pages and discovery jobs.
[tfscan_pages_placeholder]
