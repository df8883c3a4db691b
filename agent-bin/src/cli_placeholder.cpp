// placeholder so the client library is never empty
