namespace quorvex::compression {}
