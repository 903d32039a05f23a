namespace quorvex::hnsw {}
