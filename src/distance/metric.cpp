namespace quorvex::distance {}
